// Requests that no client should send, against the real binary: each is refused on its own
// connection, while the server and every other connection carry on.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server_fixture.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using testing_support::HttpReply;
using testing_support::Server;
using testing_support::TempDir;

constexpr const char* kTables = R"({"products": {"columns": ["id_", "name"]}})";
const std::string kConf = "jwt_secret = s\ndb_type = sqlite\ndb_name = test.db\n";

// A connection that sends raw bytes, so that a request can be what no HTTP library would
// build. Every exchange is bounded by kWait; one that runs out fails with timed_out. (The
// shared HttpConnection blocks without a bound.)
class RawConnection {
 public:
  static constexpr std::chrono::seconds kWait{15};

  explicit RawConnection(unsigned short port) : stream_(io_) {
    error_ = run([&](auto done) {
      stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                            std::move(done));
    });
  }

  beast::error_code error() const { return error_; }

  beast::error_code Write(std::string_view bytes) {
    return run([&](auto done) {
      asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                        [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
    });
  }

  // Sends a plain GET of `target` and reads its reply.
  HttpReply Get(const std::string& target) {
    if (auto ec = Write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
      HttpReply reply;
      reply.error = "write: " + ec.message();
      return reply;
    }
    return Read();
  }

  // Reads one reply; its status is 0 and its error set when that failed.
  HttpReply Read() {
    HttpReply reply;
    bh::response_parser<bh::string_body> parser;
    parser.body_limit(boost::none);
    beast::error_code ec = run([&](auto done) {
      bh::async_read(stream_, buffer_, parser,
                     [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
    });
    if (ec) {
      reply.error = "read: " + ec.message();
      return reply;
    }
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    for (const auto& f : parser.get()) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(f.value());
    }
    return reply;
  }

  // What the next read finds once the replies are read: eof when the server closed the
  // connection; timeout when it still holds it open.
  beast::error_code NextRead() {
    char byte;
    return run([&](auto done) {
      stream_.async_read_some(asio::buffer(&byte, 1),
                              [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
    });
  }

 private:
  using tcp = asio::ip::tcp;

  template <class Start>
  beast::error_code run(Start start) {
    beast::error_code result = asio::error::would_block;
    stream_.expires_after(kWait);
    start([&result](beast::error_code ec) { result = ec; });
    io_.restart();
    io_.run();
    if (result == beast::error::timeout) result = asio::error::timed_out;
    return result;
  }

  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  beast::error_code error_;
};

std::string request(const std::string& fields, const std::string& body = "") {
  return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + body;
}

std::string chunkedPost(const std::string& trailer) {
  return "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n" +
         trailer + "\r\n";
}

// Beast keeps a field's name and value lengths, each plus two bytes, in 16 bits: 65533 bytes
// is the longest it holds.
constexpr size_t kLongestField = 65533;

TEST(HostileClient, OversizedHeaderFieldsAre431AndOtherConnectionsCarryOn) {
  TempDir dir;
  Server server(dir, kConf, kTables);
  ASSERT_TRUE(server.Ready()) << server.process().Stderr() << dir.Read("logs/app.log");

  std::string many_fields;  // 1.2 MB of fields, each short enough on its own
  for (int i = 0; i < 20; ++i) {
    many_fields += "X-F" + std::to_string(i) + ": " + std::string(60000, 'f') + "\r\n";
  }
  struct {
    std::string label;
    std::string bytes;
    int status;
  } cases[] = {
      {"the longest value held", request("X-A: " + std::string(kLongestField, 'a') + "\r\n"), 200},
      {"the longest name held", request(std::string(kLongestField, 'n') + ": v\r\n"), 200},
      {"a value one byte longer", request("X-A: " + std::string(kLongestField + 1, 'a') + "\r\n"),
       431},
      {"a value of 70000 bytes", request("X-A: " + std::string(70000, 'a') + "\r\n"), 431},
      {"a name one byte longer", request(std::string(kLongestField + 1, 'n') + ": v\r\n"), 431},
      {"a name of 70000 bytes and no value", request(std::string(70000, 'n') + ":\r\n"), 431},
      {"a header section over 1 MiB", request(many_fields), 431},
      {"a long field followed by a body still being sent",
       request("X-A: " + std::string(70000, 'a') + "\r\nContent-Length: 300000\r\n",
               std::string(300000, 'b')),
       431},
      {"a trailer field of 70000 bytes", chunkedPost("X-T: " + std::string(70000, 't') + "\r\n"),
       431},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A client that is between two requests on its keep-alive connection.
    RawConnection bystander(server.port());
    ASSERT_EQ(bystander.Get("/health").status, 200);

    RawConnection hostile(server.port());
    ASSERT_FALSE(hostile.error()) << hostile.error().message();
    ASSERT_FALSE(hostile.Write(c.bytes));
    HttpReply r = hostile.Read();
    ASSERT_EQ(r.status, c.status) << r.error << r.body;
    if (c.status == 431) {
      EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
      EXPECT_NE(r.body.find("<title>Request Header Fields Too Large</title>"), std::string::npos)
          << r.body;
      EXPECT_EQ(r.Header("connection"), "close");
      EXPECT_EQ(hostile.NextRead(), asio::error::eof);
    }

    EXPECT_EQ(bystander.Get("/health").status, 200);
    EXPECT_EQ(RawConnection(server.port()).Get("/health").status, 200);  // and a new one
  }
  // The refusals are warnings, not failures.
  std::string log = dir.Read("logs/app.log");
  EXPECT_NE(log.find("[W] [server.cpp:"), std::string::npos) << log;
  EXPECT_EQ(log.find("[C]"), std::string::npos) << log;
  EXPECT_EQ(server.process().Stderr().find("terminate"), std::string::npos);
}

}  // namespace

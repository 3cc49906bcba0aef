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

#include "raw_connection.h"
#include "server_fixture.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using testing_support::HttpReply;
using testing_support::RawConnection;
using testing_support::Server;
using testing_support::TempDir;

constexpr const char* kTables = R"({"products": {"columns": ["id_", "name"]}})";
const std::string kConf = "jwt_secret = s\ndb_type = sqlite\ndb_name = test.db\n";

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
  EXPECT_NE(log.find("[W] [connection.cpp:"), std::string::npos) << log;
  EXPECT_EQ(log.find("[C]"), std::string::npos) << log;
  EXPECT_EQ(server.process().Stderr().find("terminate"), std::string::npos);
}

}  // namespace

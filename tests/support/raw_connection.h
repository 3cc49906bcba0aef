#pragma once
// A client connection for tests that send what no HTTP library would, on Boost.Beast.

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http_client.h"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

// A connection that sends raw bytes, so that a request can be what no HTTP library would
// build. Every exchange is bounded by `wait`; one that runs out fails with timed_out. (The
// shared HttpConnection blocks without a bound.)
class RawConnection {
 public:
  static constexpr std::chrono::seconds kWait{15};

  explicit RawConnection(unsigned short port, std::chrono::milliseconds wait = kWait)
      : wait_(wait), stream_(io_) {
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
    return ReplyOf(parser.get());
  }

  // Closes the connection from this side.
  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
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
    stream_.expires_after(wait_);
    start([&result](beast::error_code ec) { result = ec; });
    io_.restart();
    io_.run();
    if (result == beast::error::timeout) result = asio::error::timed_out;
    return result;
  }

  std::chrono::milliseconds wait_;
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  beast::error_code error_;
};

}  // namespace testing_support

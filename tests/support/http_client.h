#pragma once
// A small blocking HTTP/1.1 client for the end-to-end tests, on Boost.Beast. Each call
// opens its own connection to 127.0.0.1 unless a KeepAlive connection is used.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testing_support {

struct HttpReply {
  int status = 0;  // 0 when the exchange failed
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;

  std::optional<std::string> Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// The status, body and headers (names in lower case) of a reply as Beast read it.
inline HttpReply ReplyOf(const boost::beast::http::response<boost::beast::http::string_body>& res) {
  HttpReply reply;
  reply.status = res.result_int();
  reply.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  return reply;
}

class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port) : stream_(io_) {
    boost::beast::error_code ec;
    stream_.expires_after(std::chrono::seconds(15));
    stream_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) error_ = ec.message();
  }

  // Sends one request; `raw_headers` maps names to values.
  HttpReply Send(const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& raw_headers = {},
                 const std::optional<std::string>& body = std::nullopt) {
    namespace bh = boost::beast::http;
    HttpReply reply;
    if (!error_.empty()) {
      reply.error = error_;
      return reply;
    }
    bh::request<bh::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bh::field::host, "127.0.0.1");
    for (const auto& [k, v] : raw_headers) req.set(k, v);
    if (body) {
      req.body() = *body;
      if (!raw_headers.contains("Content-Length") && !raw_headers.contains("Transfer-Encoding")) {
        req.prepare_payload();
      }
    }
    boost::beast::error_code ec;
    stream_.expires_after(std::chrono::seconds(15));
    bh::write(stream_, req, ec);
    if (ec) {
      reply.error = "write: " + ec.message();
      return reply;
    }
    bh::response_parser<bh::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(method == "HEAD");
    bh::read(stream_, buffer_, parser, ec);
    if (ec) {
      reply.error = "read: " + ec.message();
      return reply;
    }
    return ReplyOf(parser.get());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string error_;
};

inline HttpReply HttpSend(unsigned short port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {},
                          const std::optional<std::string>& body = std::nullopt) {
  HttpConnection c(port);
  return c.Send(method, target, headers, body);
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline unsigned short FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace testing_support

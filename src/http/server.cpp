#include "http/server.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 1 << 20;

struct Shared {
  ServerOptions options;
  Handler handler;
  TooLargeHandler too_large;
  asio::thread_pool workers;

  Shared(ServerOptions o, Handler h, TooLargeHandler t)
      : options(std::move(o)),
        handler(std::move(h)),
        too_large(std::move(t)),
        workers(static_cast<size_t>(options.worker_threads)) {}
};

// One client connection: read a request, hand it to a worker, write the reply, repeat
// while the client keeps the connection alive. All socket work runs on the connection's
// strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  void armTimer() {
    if (shared_.options.timeout.count() > 0) {
      stream_.expires_after(shared_.options.timeout);
    } else {
      stream_.expires_never();
    }
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    armTimer();
    bh::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return close();
    auto declared = parser_->content_length();
    if (declared && *declared > shared_.options.max_body) return rejectTooLarge();
    parser_->body_limit(shared_.options.max_body);
    bh::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == bh::error::body_limit) return rejectTooLarge();
    if (ec) return close();
    auto request = std::make_shared<Request>();
    request->msg = parser_->release();
    beast::error_code peer_ec;
    auto endpoint = stream_.socket().remote_endpoint(peer_ec);
    if (!peer_ec) request->peer = endpoint.address().to_string();
    asio::post(shared_.workers, [self = shared_from_this(), request] {
      auto res = std::make_shared<Response>();
      res->version(request->msg.version());
      self->shared_.handler(*request, *res);
      bool keep = request->msg.keep_alive();
      bool head = request->msg.method() == bh::verb::head;
      asio::post(self->stream_.get_executor(),
                 [self, res, keep, head] { self->write(res, keep, head); });
    });
  }

  void rejectTooLarge() {
    auto res = std::make_shared<Response>();
    res->version(parser_->get().version());
    shared_.too_large(parser_->get(), *res);
    write(res, false, false);
  }

  void write(std::shared_ptr<Response> res, bool keep_alive, bool head) {
    res->keep_alive(keep_alive);
    res->prepare_payload();
    armTimer();
    auto serializer = std::make_shared<bh::response_serializer<bh::string_body>>(*res);
    auto done = [self = shared_from_this(), res, serializer, keep_alive](beast::error_code ec,
                                                                         size_t) {
      if (ec || !keep_alive) return self->close();
      self->readHeader();
    };
    if (head) {
      bh::async_write_header(stream_, *serializer, std::move(done));
    } else {
      bh::async_write(stream_, *serializer, std::move(done));
    }
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bh::request_parser<bh::string_body>> parser_;
  Shared& shared_;
};

void accept(tcp::acceptor& acceptor, asio::io_context& io, Shared& shared) {
  acceptor.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      base::Log(base::LogLevel::kEmergency, "[HTTP] accept: %s", ec.message());
    } else {
      std::make_shared<Connection>(std::move(socket), shared)->Start();
    }
    accept(acceptor, io, shared);
  });
}

}  // namespace

base::Error Serve(const ServerOptions& options, Handler handler, TooLargeHandler too_large) {
  asio::io_context io(options.io_threads);
  beast::error_code ec;
  auto address = options.address.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                         : asio::ip::make_address(options.address, ec);
  if (ec) return base::Error("listen tcp " + options.address + ": " + ec.message());
  tcp::endpoint endpoint(address, options.port);
  tcp::acceptor acceptor(io);
  auto fail = [&](const char* what) {
    return base::Error(std::string(what) + " tcp " + options.address + ":" +
                       std::to_string(options.port) + ": " + ec.message());
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("listen");
  if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("listen");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");

  base::LogInfo("http server Running on http://%s:%d", options.address, options.port);

  Shared shared(options, std::move(handler), std::move(too_large));
  accept(acceptor, io, shared);
  std::vector<std::thread> threads;
  for (int i = 1; i < options.io_threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return {};
}

}  // namespace http

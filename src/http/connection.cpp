#include "http/connection.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/log.h"
#include "http/error_page.h"
#include "http/reply_head.h"
#include "http/request_framing.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 1 << 20;

// Beast's field container keeps the lengths of a field's name and of its value, each plus
// two bytes, in 16 bits.
constexpr size_t kLongestFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

// How long, and for how many bytes, a connection that refused a request keeps reading what
// the client still sends before it closes.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 1 << 20;
constexpr size_t kLingerChunk = 16384;

// The longest part of a request target that a log line quotes.
constexpr size_t kLoggedTarget = 200;

// The most bytes read at once while a kept-alive connection waits for its next request.
constexpr size_t kFirstRead = 4096;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Beast's field container throws std::length_error for a field longer than it can hold,
// and it does so from the parser's callback, in the middle of an asynchronous read where
// nothing of this server could catch it. This parser refuses such a field before storing
// it, with the error of a header section over its limit, so that the read ends with an
// error code like that of any other request whose header is too large. Trailer fields of a
// chunked body pass through the same callback.
class RequestParser final : public bh::request_parser<bh::string_body> {
 private:
  void on_field_impl(bh::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kLongestFieldPart || value.size() > kLongestFieldPart) {
      ec = bh::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// Gives the reply its connection header and length. Throws std::invalid_argument for a
// body on a status that cannot have one (1xx, 204, 304).
void seal(Response& res, bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One client connection over `Stream`: beast::tcp_stream, or TlsStream on top of it.
template <class Stream>
class Connection final : public ServedConnection,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Connection(Stream stream, ConnectionSlot slot, Seat seat, std::string peer, Shared& shared,
             ConnectionSet& set, const Handler* own_handler)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        slot_(std::move(slot)),
        seat_(std::move(seat)),
        peer_(std::move(peer)),
        shared_(shared),
        set_(set),
        own_handler_(own_handler) {}
  ~Connection() override {
    if (entry_) set_.Remove(*entry_);
  }

  void Start() {
    entry_ = set_.Add(std::static_pointer_cast<ServedConnection>(this->shared_from_this()));
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        self->handshake(Clock::now());
      } else {
        beast::error_code ec;
        self->lowest().socket().non_blocking(true, ec);  // for the first try of each write
        if (ec) return self->close();
        self->awaitRequest(Clock::now());
      }
    });
  }

  void StopIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // The TLS handshake counts as part of the first request's head.
  void handshake(Clock::time_point accepted) {
    if (shared_.stopping) return close();
    expireAt(headDeadline(accepted));
    idle_ = true;
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this(), accepted](beast::error_code ec) {
                              self->idle_ = false;
                              if (ec) return self->close();
                              self->awaitRequest(accepted);
                            });
  }

  // The write time-out.
  void armTimer() {
    if (shared_.options.timeout.count() > 0) {
      expireAt(Clock::now() + shared_.options.timeout);
    } else {
      expireAt(std::nullopt);
    }
  }

  // Sets the deadline of the reads and writes that follow, until it is set again; none
  // while nothing waits for the client. Past it the socket closes and the operation under
  // way ends with an error.
  //
  // One timer serves every deadline of the connection, and it is set again only when a
  // deadline comes before the time it is set for. When it fires at a deadline that has
  // since moved later, it is set for the new one. Most requests thus set no timer: setting
  // one is a system call on each request, and waiting for it a handler on each operation.
  void expireAt(std::optional<Clock::time_point> deadline) {
    deadline_ = deadline.value_or(Clock::time_point::max());
    if (deadline && !(timed_ && timer_.expiry() <= *deadline)) setTimer(*deadline);
  }

  void setTimer(Clock::time_point at) {
    timed_ = true;
    timer_.expires_at(at);  // a wait for another time ends with operation_aborted
    // The timer does not keep the connection: when it goes, the wait ends with it.
    timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->timer_.expiry() > Clock::now()) return;  // set again since
      self->timed_ = false;
      if (self->deadline_ == Clock::time_point::max()) return;
      if (self->deadline_ > Clock::now()) return self->setTimer(self->deadline_);
      self->lowest().close();
    });
  }

  // Waits for the first byte of a request. A new connection's first request has its head's
  // time running from `accepted`; on a kept-alive connection the head's time starts with
  // its first byte, and until then the idle time runs, never longer than the read time-out.
  void awaitRequest(std::optional<Clock::time_point> accepted = std::nullopt) {
    if (shared_.stopping) return close();
    if (buffer_.size() > 0) return readHeader(Clock::now());  // a pipelined request
    std::optional<Clock::time_point> deadline;
    if (accepted) {
      deadline = headDeadline(*accepted);
    } else {
      for (auto limit : {shared_.options.idle_timeout, shared_.options.timeout}) {
        if (limit.count() <= 0) continue;
        auto end = Clock::now() + limit;
        deadline = deadline ? std::min(*deadline, end) : end;
      }
    }
    expireAt(deadline);
    idle_ = true;
    stream_.async_read_some(
        buffer_.prepare(kFirstRead),
        [self = this->shared_from_this(), accepted](beast::error_code ec, size_t n) {
          self->idle_ = false;
          if (ec) return self->close();
          self->buffer_.commit(n);
          self->readHeader(accepted.value_or(Clock::now()));
        });
  }

  // The end of the time for a head that started at `started`; sets the end of the time
  // for the whole request as well.
  std::optional<Clock::time_point> headDeadline(Clock::time_point started) {
    const auto& o = shared_.options;
    read_deadline_.reset();
    if (o.timeout.count() > 0) read_deadline_ = started + o.timeout;
    std::optional<Clock::time_point> head_deadline = read_deadline_;
    if (o.read_header_timeout.count() > 0) {
      head_deadline = std::min(head_deadline.value_or(Clock::time_point::max()),
                               started + o.read_header_timeout);
    }
    return head_deadline;
  }

  void readHeader(Clock::time_point started) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    expireAt(headDeadline(started));
    beast::error_code ec;
    parser_->eager(false);  // stops at the head's end, as the asynchronous read does
    if (parsedBuffered([this] { return parser_->is_header_done(); }, ec)) return onHeader(ec);
    bh::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // Parses what the buffer holds, as Beast's asynchronous read does before it reads more:
  // true when that ended the part being read, with `done` or with an error in `ec`. A read
  // that needs no bytes from the socket still completes by a round through the queue of
  // handlers; a request that came whole, as most do, thus goes without two such rounds.
  template <class Done>
  bool parsedBuffered(Done done, beast::error_code& ec) {
    while (!done() && buffer_.size() > 0) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == bh::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
    }
    return done();
  }

  void onHeader(beast::error_code ec) {
    if (ec) return rejectUnreadable(ec);
    if (unsigned status = StatusForFraming(parser_->get())) {
      return rejectMalformed(
          status, status == 501 ? "a transfer coding other than chunked"
                                : "a Transfer-Encoding that leaves the body's length in doubt");
    }
    auto declared = parser_->content_length();
    if (declared && *declared > shared_.options.max_body) return rejectTooLarge();
    parser_->body_limit(shared_.options.max_body);
    expireAt(read_deadline_);
    if (expectsContinue()) return sendContinue();
    readBody();
  }

  // An HTTP/1.1 client that asked whether to send its body; an HTTP/1.0 one cannot ask.
  bool expectsContinue() const {
    const Message& header = parser_->get();
    if (parser_->is_done() || header.version() < 11) return false;
    auto it = header.find(bh::field::expect);
    return it != header.end() && beast::iequals(it->value(), "100-continue");
  }

  void sendContinue() {
    armTimer();
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->expireAt(self->read_deadline_);
                        self->readBody();
                      });
  }

  void readBody() {
    beast::error_code ec;
    parser_->eager(true);  // the whole body at once, as the asynchronous read does
    if (parsedBuffered([this] { return parser_->is_done(); }, ec)) return onBody(ec);
    bh::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec) return rejectUnreadable(ec);
    expireAt(std::nullopt);  // no time-out while the handler runs
    auto request = std::make_shared<Request>();
    request->received = Clock::now();
    request->msg = parser_->release();
    request->tls = kTls;
    // Counted before `ended` is read, which serving's end sets before it reads the count:
    // a handler either is counted there or does not start.
    ++shared_.handling;
    if (shared_.ended) {
      --shared_.handling;
      return close();
    }
    auto run = [self = this->shared_from_this(), request] {
      try {
        self->serve(*request);
      } catch (...) {
        // Not even the 500 page could be built or handed back, which leaves running out
        // of memory. The connection closes when this last reference to it goes.
      }
      --self->shared_.handling;
    };
    // On an own thread the reply is built here, where nothing else waits.
    if (seat_.thread() != nullptr) return run();
    Workers& workers = own_handler_ != nullptr ? shared_.admin_workers
                       : isQuick(request->msg) ? shared_.quick_workers
                                               : shared_.workers;
    asio::post(workers.context(), std::move(run));
  }

  // Whatever the test throws (it may allocate) makes the request an ordinary one.
  bool isQuick(const Message& msg) const {
    if (!shared_.options.quick) return false;
    try {
      return shared_.options.quick(msg);
    } catch (...) {
      return false;
    }
  }

  // Runs on a worker thread, or on the connection's own thread: the handler fills the
  // reply, which is written on the connection's strand.
  void serve(Request& request) {
    bool head = request.msg.method() == bh::verb::head;
    std::shared_ptr<Response> res = answer(request);
    bool keep = res->keep_alive();
    if (seat_.thread() != nullptr) return write(std::move(res), keep, head);
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), res, keep, head] {
      self->write(res, keep, head);
    });
  }

  // The handler's reply, or the 500 page when anything on the way throws: the handler with
  // whatever it runs, or the reply's preparation. The connection stays open after it as the
  // client asks, unless the server began to stop meanwhile.
  std::shared_ptr<Response> answer(Request& request) {
    auto res = std::make_shared<Response>();
    auto keep = [&] { return request.msg.keep_alive() && !shared_.stopping; };
    try {
      request.peer = peer_;
      res->version(request.msg.version());
      (own_handler_ != nullptr ? *own_handler_ : shared_.handler)(request, *res);
      seal(*res, keep());
      return res;
    } catch (const std::exception& e) {
      failed(request, e.what());
    } catch (...) {
      failed(request, "an exception that is no std::exception");
    }
    *res = Response();
    res->version(request.msg.version());
    HtmlErrorPage(*res, 500);
    seal(*res, keep());
    return res;
  }

  static void failed(const Request& request, std::string_view what) {
    std::string_view method(request.msg.method_string().data(), request.msg.method_string().size());
    std::string_view target(request.msg.target().data(), request.msg.target().size());
    base::LogCritical("[HTTP] %s %s failed and was answered 500: %s", method,
                      target.substr(0, kLoggedTarget), what);
  }

  // A read that stopped before the request was whole: answered when the parser found it
  // malformed or too large, closed when the client went or the time ran out.
  void rejectUnreadable(const beast::error_code& ec) {
    auto data = buffer_.cdata();
    std::string_view buffered(static_cast<const char*>(data.data()), data.size());
    switch (unsigned status = StatusForParseError(ec, buffered, kHeaderLimit)) {
      case 0:
        return close();
      case 413:
        return rejectTooLarge();
      case 431:
        base::LogWarning("[HTTP] request header fields too large; answered 431");
        return refuse([](Response& res) { HtmlErrorPage(res, 431); });
      case 414:
        return rejectMalformed(status, "a request line longer than the header section's limit");
      default:
        return rejectMalformed(status, ec.message());
    }
  }

  void rejectMalformed(unsigned status, std::string_view why) {
    base::LogWarning("[HTTP] malformed request (%s); answered %d", why, status);
    refuse([status](Response& res) { HtmlErrorPage(res, status); });
  }

  void rejectTooLarge() {
    refuse([this](Response& res) { shared_.too_large(parser_->get(), res); });
  }

  // Answers a request refused on the I/O thread before a worker saw it, then closes the
  // connection. A `fill` that throws leaves the connection closed without a reply.
  template <class Fill>
  void refuse(Fill fill) {
    auto res = std::make_shared<Response>();
    try {
      res->version(parser_->get().version());
      fill(*res);
      seal(*res, false);
    } catch (const std::exception& e) {
      base::LogCritical("[HTTP] the reply to a refused request failed: %s", e.what());
      return close();
    } catch (...) {
      base::LogCritical("[HTTP] the reply to a refused request failed");
      return close();
    }
    send(res, false, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->linger();
    });
  }

  void write(std::shared_ptr<Response> res, bool keep_alive, bool head) {
    send(std::move(res), head, [self = this->shared_from_this(), keep_alive](beast::error_code ec) {
      if (ec || !keep_alive) return self->close();
      // A request read along with this one waits for a round through the queue of
      // handlers: served from here, each of many requests sent at once would be handled a
      // level deeper in the stack than the one before.
      if (self->buffer_.size() > 0) {
        return asio::post(self->stream_.get_executor(), [self] { self->awaitRequest(); });
      }
      self->awaitRequest();  // closes instead once stopping
    });
  }

  // Writes a sealed reply, only its header for `head`, and calls `done` with the outcome.
  // The head is written into the connection's own buffer and goes out with the body in one
  // gather write: two buffers, not one for every field.
  template <class Done>
  void send(std::shared_ptr<Response> res, bool head, Done done) {
    armTimer();
    head_.clear();
    AppendReplyHead(*res, head_);
    const std::string& body = res->body();
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head_),
                                                  head ? asio::const_buffer() : asio::buffer(body)};
    size_t written = 0;
    // Without TLS the reply is first written here, as far as the socket takes it without
    // waiting (the socket does not block): most replies fit whole, and then end without a
    // round through the queue of handlers. The rest is written as the socket drains.
    if constexpr (!kTls) {
      beast::error_code ec;
      written = asio::write(lowest().socket(), parts, ec);
      if (ec != asio::error::would_block) return done(ec);
    }
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
    rest.consume(written);
    asio::async_write(
        stream_, rest,
        [res = std::move(res), done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
  }

  // After a refusal the rest of the request may still be on its way. Closing a socket with
  // unread input resets the connection, and the reset can destroy the reply before the
  // client reads it; so stop sending and read and drop what still comes, until the client
  // closes or the time or byte budget runs out.
  void linger() {
    // Over TLS the refusal ends with the TLS close instead: once it is sent nothing more of
    // the client's can be read.
    if constexpr (kTls) return close();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    expireAt(Clock::now() + kLingerTime);  // for every read below together
    lingered_ = 0;
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kLingerChunk),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (closing_) return;
    closing_ = true;
    // A read still waiting ends with the socket; otherwise the TLS close, bounded like a
    // linger, comes first.
    if constexpr (kTls) {
      if (!idle_) {
        expireAt(Clock::now() + kLingerTime);
        stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
          self->lowest().close();
          self->timer_.cancel();
        });
        return;
      }
    }
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().close();
    timer_.cancel();
  }

  Stream stream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  bool timed_ = false;                                     // a wait on timer_ is under way
  ConnectionSlot slot_;
  Seat seat_;
  const std::string peer_;  // the client's address; empty if unknown
  beast::flat_buffer buffer_;
  std::string head_;  // the head of the reply being written; its room kept for the next
  std::optional<RequestParser> parser_;
  std::optional<Clock::time_point> read_deadline_;  // of the request being read
  size_t lingered_ = 0;
  bool idle_ = false;     // waiting for the first byte of a request, or the handshake
  bool closing_ = false;  // closed, or closing over TLS
  Shared& shared_;
  ConnectionSet& set_;
  const Handler* own_handler_;  // the listener's own; null: shared_.handler
  std::optional<ConnectionSet::Entry> entry_;
};

// The same connection as a socket of `context`; closed and none when it cannot be moved.
std::optional<tcp::socket> moved(tcp::socket& socket, asio::io_context& context) {
  beast::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const auto fd = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket out(context);
  out.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return out;
}

}  // namespace

void StartConnection(tcp::socket socket, ConnectionSlot slot, Shared& shared, ConnectionSet& set,
                     asio::ssl::context* tls, const Handler* own_handler) {
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string() : remote.address().to_string();
  Seat seat;
  if (own_handler == nullptr) seat = shared.TakeOwnThread();
  if (OwnThread* own = seat.thread()) {
    auto there = moved(socket, own->context());
    if (!there) return;  // the connection is closed; its slot goes with it
    socket = std::move(*there);
  }
  if (tls != nullptr) {
    std::make_shared<Connection<TlsStream>>(TlsStream(std::move(socket), *tls), std::move(slot),
                                            std::move(seat), std::move(peer), shared, set,
                                            own_handler)
        ->Start();
  } else {
    std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                    std::move(slot), std::move(seat),
                                                    std::move(peer), shared, set, own_handler)
        ->Start();
  }
}

}  // namespace http

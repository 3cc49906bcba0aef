#include "http/server.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "http/connection.h"
#include "http/listener.h"
#include "http/tls_context.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One listening socket, HTTP or HTTPS, with its accept loop.
struct Listener {
  Listener(asio::io_context& io, std::unique_ptr<asio::ssl::context> context)
      : acceptor(asio::make_strand(io)), tls(std::move(context)) {}
  // The accept loop's work runs on one strand, whichever I/O thread runs it.
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> tls;  // null for plain HTTP
  const Handler* handler = nullptr;         // the admin port's; null: the shared one
  std::optional<AcceptLoop> loop;
};

// Stopping: no new connections, the idle ones closed, and serving ended once the rest have
// closed or the time is up. Runs on the I/O context; each accept loop stops on its strand.
class Shutdown {
 public:
  Shutdown(asio::io_context& io, std::vector<std::unique_ptr<Listener>>& listeners,
           const std::atomic<size_t>& live, const std::atomic<size_t>& admin_live, Shared& shared,
           ConnectionSet& set)
      : io_(io),
        listeners_(listeners),
        live_(live),
        admin_live_(admin_live),
        shared_(shared),
        set_(set),
        poll_(io) {}

  void Begin() {
    started_ = std::chrono::steady_clock::now();
    deadline_ = started_ + shared_.options.shutdown_timeout;
    shared_.stopping = true;
    for (auto& l : listeners_) {
      asio::dispatch(l->acceptor.get_executor(), [&l] { l->loop->Stop(); });
    }
    for (auto& c : set_.Snapshot()) c->StopIfIdle();
    check();
  }

  ServeEnd End() const {
    ServeEnd end;
    end.took = std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
    end.dropped = dropped_;
    end.abandoned = abandoned_;
    return end;
  }

 private:
  // Polled rather than signalled: a connection's end is counted by its slot, wherever the
  // last reference to it goes.
  static constexpr std::chrono::milliseconds kPoll{10};

  void check() {
    auto now = std::chrono::steady_clock::now();
    size_t live = live_.load() + admin_live_.load();
    if (live > 0 && now < deadline_) {
      poll_.expires_after(kPoll);
      poll_.async_wait([this](beast::error_code ec) {
        if (!ec) check();
      });
      return;
    }
    dropped_ = live;
    // The own threads stop with the I/O threads; a handler that one of them would still
    // start sees `ended` and does not.
    shared_.ended = true;
    for (auto& own : shared_.own_threads) own->Stop();
    abandoned_ = shared_.handling.load();
    ended_ = now;
    io_.stop();
  }

  asio::io_context& io_;
  std::vector<std::unique_ptr<Listener>>& listeners_;
  const std::atomic<size_t>& live_;
  const std::atomic<size_t>& admin_live_;
  Shared& shared_;
  ConnectionSet& set_;
  asio::steady_timer poll_;
  std::chrono::steady_clock::time_point started_, deadline_, ended_;
  size_t dropped_ = 0, abandoned_ = 0;
};

// "listen tcp ADDRESS:PORT: WHY"
base::Error listenError(const std::string& address, int port, std::string_view why) {
  std::string text = "listen tcp ";
  text.append(address).append(":").append(std::to_string(port)).append(": ").append(why);
  return base::Error(std::move(text));
}

// Opens a listening socket on `address` and `port` into `listeners`.
base::Error listen(asio::io_context& io, const std::string& address, int port,
                   std::unique_ptr<asio::ssl::context> tls,
                   std::vector<std::unique_ptr<Listener>>& listeners) {
  if (port < 1 || port > 65535) return listenError(address, port, "invalid port");
  auto endpoints = ListenEndpoints(address, static_cast<unsigned short>(port));
  if (!endpoints.ok()) return listenError(address, port, endpoints.error().detail());
  auto listener = std::make_unique<Listener>(io, std::move(tls));
  if (auto err = Listen(listener->acceptor, endpoints.value())) {
    return listenError(address, port, err.detail());
  }
  listeners.push_back(std::move(listener));
  return {};
}

}  // namespace

base::Result<ServeEnd> Serve(const ServerOptions& options, Handler handler,
                             TooLargeHandler too_large, std::stop_token stop) {
  if (!options.plain && !options.tls) return base::Error("neither HTTP nor HTTPS is on");
  if (options.admin && !options.admin->handler) return base::Error("the admin port has no handler");
  // Everything serving uses, in one place so that it can be left alive when handlers are
  // abandoned. Declared in the order of construction; the connection set outlives the I/O
  // context, whose destruction may end the last connections.
  struct Running {
    explicit Running(int io_threads) : io(io_threads) {}
    ConnectionSet connections;
    std::shared_ptr<std::atomic<size_t>> live = std::make_shared<std::atomic<size_t>>(0);
    // The admin port's, apart so that the other ports cannot take its connections.
    std::shared_ptr<std::atomic<size_t>> admin_live = std::make_shared<std::atomic<size_t>>(0);
    asio::io_context io;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::unique_ptr<Shared> shared;
    std::optional<Shutdown> shutdown;
  };
  // The I/O context takes descriptors of its own (epoll, eventfd, timerfd), and throws
  // when the process has none left.
  std::unique_ptr<Running> running;
  try {
    running = std::make_unique<Running>(options.io_threads);
  } catch (const std::exception& e) {
    return base::Error(std::string("set up the I/O context: ") + e.what());
  }
  Running& r = *running;
  if (options.plain) {
    if (auto err = listen(r.io, options.address, options.port, nullptr, r.listeners)) return err;
  }
  if (options.tls) {
    const TlsOptions& t = *options.tls;
    auto context = MakeTlsContext(t.cert_file, t.key_file);
    if (!context.ok()) return context.error();
    if (auto err = listen(r.io, t.address, t.port, std::move(context).value(), r.listeners)) {
      return err;
    }
  }
  Listener* admin = nullptr;
  if (options.admin) {
    const AdminOptions& a = *options.admin;
    if (auto err = listen(r.io, a.address, a.port, nullptr, r.listeners)) return err;
    admin = r.listeners.back().get();
  }
  try {
    r.shared = std::make_unique<Shared>(options, std::move(handler), std::move(too_large));
  } catch (const std::exception& e) {
    return base::Error(std::string("start the worker threads: ") + e.what());
  }

  if (options.plain) {
    base::LogInfo("http server Running on http://%s:%d", options.address, options.port);
  }
  if (options.tls) {
    base::LogInfo("https server Running on https://%s:%d", options.tls->address, options.tls->port);
  }
  if (options.admin) {
    // Its handler is the copy that Shared keeps, which lives as long as the connections.
    admin->handler = &r.shared->options.admin->handler;
    base::LogInfo("admin server Running on http://%s:%d", options.admin->address,
                  options.admin->port);
  }
  for (auto& l : r.listeners) {
    const bool is_admin = l.get() == admin;
    l->loop.emplace(
        r.io, l->acceptor, is_admin ? kAdminConnections : options.max_connections,
        is_admin ? r.admin_live : r.live,
        [&r, tls = l->tls.get(), handler = l->handler](tcp::socket socket, ConnectionSlot slot) {
          StartConnection(std::move(socket), std::move(slot), *r.shared, r.connections, tls,
                          handler);
        });
  }
  r.shutdown.emplace(r.io, r.listeners, *r.live, *r.admin_live, *r.shared, r.connections);
  std::stop_callback on_stop(stop, [&r] { asio::post(r.io, [&r] { r.shutdown->Begin(); }); });
  for (auto& l : r.listeners) l->loop->Start();
  base::Error failure;
  std::vector<std::thread> threads;
  try {
    for (int i = 1; i < options.io_threads; ++i) threads.emplace_back([&r] { r.io.run(); });
  } catch (const std::exception& e) {
    failure = base::Error(std::string("start the I/O threads: ") + e.what());
    r.io.stop();
  }
  if (failure.ok()) r.io.run();
  for (auto& t : threads) t.join();
  if (!failure.ok()) return failure;
  ServeEnd end = r.shutdown->End();
  // Handlers still running go on using the shared state and post their replies to the I/O
  // context; no thread can be stopped in the middle of its work, so none of it may be
  // destroyed (see ServeEnd).
  if (end.abandoned > 0) (void)running.release();
  return end;
}

}  // namespace http

#pragma once
// The server's connections, for http/server.cpp alone: the worker threads and the state
// that every connection shares, the set of live connections that a stop goes through, and
// the start of one connection, over plain TCP or TLS.
//
// A connection reads a request, hands it to a worker, writes the reply, and repeats while
// the client keeps it alive (see http/server.h for the limits and refusals). All its socket
// work runs on the connection's own strand; the worker only builds the reply.

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/listener.h"
#include "http/server.h"

namespace http {

// The threads that run handlers. Unlike boost::asio::thread_pool, which waits for ever on the
// threads it did start when it cannot start one more, these are stopped and joined when
// starting fails.
class Workers {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit Workers(int count) {
    try {
      for (int i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Workers() { stop(); }

  boost::asio::io_context& context() { return context_; }

 private:
  void stop() {
    context_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
};

struct Shared {
  ServerOptions options;
  Handler handler;
  TooLargeHandler too_large;
  // Set once when stopping begins; never cleared.
  std::atomic<bool> stopping{false};
  // Requests handed to a worker whose handler has not yet returned.
  std::atomic<size_t> handling{0};
  Workers workers;
  Workers quick_workers;  // for the requests that options.quick picks
  Workers admin_workers;  // for the admin port's requests

  // Throws when the worker threads cannot be started.
  Shared(ServerOptions o, Handler h, TooLargeHandler t)
      : options(std::move(o)),
        handler(std::move(h)),
        too_large(std::move(t)),
        workers(std::clamp(options.worker_threads, 1, kMostWorkerThreads)),
        quick_workers(options.quick ? kQuickWorkerThreads : 0),
        admin_workers(options.admin ? 1 : 0) {}
};

// A connection as a stop sees it.
class ServedConnection {
 public:
  virtual ~ServedConnection() = default;
  // Closes the connection if it is waiting for a request (or, over TLS, for its
  // handshake); one that is reading or handling a request closes once its reply is written.
  // Any thread may call it.
  virtual void StopIfIdle() = 0;
};

// The connections being served; thread-safe.
class ConnectionSet {
 public:
  using Entry = std::list<std::weak_ptr<ServedConnection>>::iterator;

  Entry Add(std::weak_ptr<ServedConnection> c) {
    std::lock_guard lock(mu_);
    return live_.insert(live_.end(), std::move(c));
  }
  void Remove(Entry e) {
    std::lock_guard lock(mu_);
    live_.erase(e);
  }
  std::vector<std::shared_ptr<ServedConnection>> Snapshot() {
    std::vector<std::shared_ptr<ServedConnection>> out;
    std::lock_guard lock(mu_);
    for (auto& weak : live_) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::list<std::weak_ptr<ServedConnection>> live_;
};

// Serves `socket` until it closes: over TLS with `tls` when that is not null, the handshake
// first; with `own_handler` on the admin port's worker when that is not null, else with
// the shared handler. `shared`, `set` and `own_handler` must outlive the connection.
void StartConnection(boost::asio::ip::tcp::socket socket, ConnectionSlot slot, Shared& shared,
                     ConnectionSet& set, boost::asio::ssl::context* tls,
                     const Handler* own_handler);

}  // namespace http

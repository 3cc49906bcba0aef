#pragma once
// The server's connections, for http/server.cpp alone: the worker threads and the state
// that every connection shares, the set of live connections that a stop goes through, and
// the start of one connection, over plain TCP or TLS.
//
// A connection reads a request, has its reply built, writes it, and repeats while the
// client keeps it alive (see http/server.h for the limits and refusals). All its socket work
// runs on the connection's own strand. A connection that holds one of the own threads is
// served there alone and builds each reply there too; the others hand each request to a
// worker, which only builds the reply.

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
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

// A thread with an I/O context of its own, for one connection at a time: the connection
// that holds its seat reads, handles and answers every request there, without handing it
// to a worker and back. Nothing else runs on it, so a handler that waits holds up no other
// connection.
class OwnThread {
 public:
  // Throws std::system_error when the thread cannot be started.
  OwnThread() : thread_([this] { context_.run(); }) {}
  ~OwnThread() {
    context_.stop();
    thread_.join();
  }

  boost::asio::io_context& context() { return context_; }
  void Stop() { context_.stop(); }

  // False when another connection holds the seat.
  bool TryTake() {
    bool free = false;
    return taken_.compare_exchange_strong(free, true, std::memory_order_acquire);
  }
  void Release() { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};  // declared first: a connection destroyed with the
                                    // context below still releases its seat
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(context_);
  std::thread thread_;
};

// A connection's hold on an own thread, given back when the connection goes; empty for a
// connection served by the workers.
class Seat {
 public:
  Seat() = default;
  explicit Seat(OwnThread* thread) : thread_(thread) {}
  Seat(Seat&& other) noexcept : thread_(std::exchange(other.thread_, nullptr)) {}
  Seat& operator=(Seat&& other) noexcept {
    if (this != &other) {
      if (thread_ != nullptr) thread_->Release();
      thread_ = std::exchange(other.thread_, nullptr);
    }
    return *this;
  }
  ~Seat() {
    if (thread_ != nullptr) thread_->Release();
  }

  OwnThread* thread() const { return thread_; }

 private:
  OwnThread* thread_ = nullptr;
};

struct Shared {
  ServerOptions options;
  Handler handler;
  TooLargeHandler too_large;
  // Set once when stopping begins; never cleared.
  std::atomic<bool> stopping{false};
  // Set once serving has ended, before the handlers still running are counted: no handler
  // starts after it. Never cleared.
  std::atomic<bool> ended{false};
  // Requests handed to a worker, or handled on an own thread, whose handler has not yet
  // returned.
  std::atomic<size_t> handling{0};
  Workers workers;
  Workers quick_workers;  // for the requests that options.quick picks
  Workers admin_workers;  // for the admin port's requests
  std::vector<std::unique_ptr<OwnThread>> own_threads;
  std::atomic<size_t> next_own{0};  // where the search for a free own thread starts

  // Throws when the threads cannot be started.
  Shared(ServerOptions o, Handler h, TooLargeHandler t)
      : options(std::move(o)),
        handler(std::move(h)),
        too_large(std::move(t)),
        workers(std::clamp(options.worker_threads, 1, kMostWorkerThreads)),
        quick_workers(options.quick ? kQuickWorkerThreads : 0),
        admin_workers(options.admin ? 1 : 0) {
    const int own = std::clamp(options.own_threads, 0, kMostOwnThreads);
    for (int i = 0; i < own; ++i) own_threads.push_back(std::make_unique<OwnThread>());
  }

  // A free own thread's seat, or an empty one when every own thread is taken.
  Seat TakeOwnThread() {
    const size_t count = own_threads.size();
    const size_t start = count == 0 ? 0 : next_own.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
      OwnThread& t = *own_threads[(start + i) % count];
      if (t.TryTake()) return Seat(&t);
    }
    return Seat();
  }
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
// the shared handler, on a free own thread when there is one. `shared`, `set` and
// `own_handler` must outlive the connection.
void StartConnection(boost::asio::ip::tcp::socket socket, ConnectionSlot slot, Shared& shared,
                     ConnectionSet& set, boost::asio::ssl::context* tls,
                     const Handler* own_handler);

}  // namespace http

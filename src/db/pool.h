#pragma once
// The connection pool shared by every request thread. A statement borrows one connection
// through a Lease and gives it back when the lease ends; when all `max_open` connections
// are lent, a borrower waits for one, at most for the acquire time-out (30 s unless set),
// and then fails like a statement that the database refused. A connection that its backend
// marks broken is dropped instead of kept, and an idle connection that is no longer alive
// or older than the longest connection life is closed and replaced when the next borrower
// comes.
//
// Thread-safe: every member may be called from any thread. Connections are opened and
// closed outside the pool's lock.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>

#include "base/result.h"
#include "db/connection.h"

namespace db {

using Connector = std::function<base::Result<ConnectionPtr>()>;

class Pool {
 public:
  // How long a borrower waits for a free connection unless SetAcquireTimeout says otherwise.
  static constexpr std::chrono::milliseconds kDefaultAcquireTimeout{30000};

  // Limits until the setters run: unlimited open connections, 2 idle, unlimited life, and
  // the default acquire time-out.
  explicit Pool(Connector connect) : connect_(std::move(connect)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Values of zero or less mean: no limit for open connections and life, none kept idle.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::seconds life);
  // The longest wait of one Acquire for a free connection; zero or less: the default.
  // Borrowers already waiting keep the time-out they started with.
  void SetAcquireTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds AcquireTimeout() const;

  // A borrowed connection, given back (or dropped when broken) on destruction. Move-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(std::move(other.slot_)) {
      other.pool_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return slot_.conn.get(); }
    Connection& operator*() const { return *slot_.conn; }

   private:
    friend class Pool;
    struct Slot {
      ConnectionPtr conn;
      std::chrono::steady_clock::time_point born;
    };
    Lease(Pool* pool, Slot slot) : pool_(pool), slot_(std::move(slot)) {}
    Pool* pool_;
    Slot slot_;
  };

  // Borrows a connection, opening one when none is idle and the limit allows, else waiting
  // for one to be given back. Fails with the connector's error, or, when no connection came
  // free within the acquire time-out, with an error that says so and names the time-out.
  base::Result<Lease> Acquire();

  // The statement operations of the SQL access layer, each on a borrowed connection.
  base::Error Query(std::string_view sql, std::span<const Value> args, RowSink& sink);
  base::Error QueryReadOnly(std::string_view sql, RowSink& sink);
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args);
  base::Error Ping();

  struct Stats {
    int open = 0;  // lent plus idle
    int idle = 0;
  };
  Stats GetStats() const;

 private:
  void release(Lease::Slot slot);
  bool expired(const Lease::Slot& slot) const;

  Connector connect_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::deque<Lease::Slot> idle_;  // most recently returned at the back
  int open_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  std::chrono::seconds max_life_{0};
  std::chrono::milliseconds acquire_timeout_ = kDefaultAcquireTimeout;
};

}  // namespace db

#pragma once
// The connection pool shared by every request thread. A statement borrows one connection
// through a Lease and gives it back when the lease ends; when all `max_open` connections
// are lent, a borrower waits for one, at most for the acquire time-out (30 s unless set),
// and then fails like a statement that the database refused. A connection that its backend
// marks broken is dropped instead of kept.
//
// Opening: a borrower that finds no idle connection does not open one itself. The pool's
// opener thread opens one, within the limit, one at a time, and the borrower takes
// whichever comes first, that connection or one that another borrower gives back; so a
// request waits for a connect (tens of milliseconds, more under load) only when no
// connection comes back sooner, and an open it no longer needs is taken back unless it has
// begun. When an open fails, every borrower then waiting for an open fails with its error,
// as each would have failed on its own connect; those waiting at the open limit wait on.
// Should the opener thread fail to start, borrowers open their connections themselves.
//
// Idle connections: a returned connection is kept even beyond the idle limit. A borrower
// gets back the connection that its thread gave back last, when that one is idle, and
// otherwise the most recently returned one. A thread that serves one client after another
// thus keeps talking to the same database session: the scheduler learns that the two wake
// each other and keeps them close, where connections passed around among threads make
// every hand-off a wake-up on another processor. Connections beyond the limit are closed
// once they have stayed idle for kSurplusIdle, the least recently used first, so that a
// load busier than the limit does not close connections as they come back only to open
// new ones a moment later; over time the idle limit holds. For that, a thread's own
// connection among those beyond the limit is lent to it again only when it was given back
// less than kOwnReturnedWithin ago: once the load calms down, the threads that still come
// take the most recent connections, and the others age out. A new connection is dear: a
// PostgreSQL backend is a new process, and its authentication costs both sides CPU time;
// so the time is long enough for a steady load's peaks to find the connections they need
// still open.
//
// Lifetime: each connection lives for the longest connection life less a random part of up
// to 5 %, so that connections opened together do not all expire together. An expired idle
// connection is closed and replaced by Maintain, which StartMaintenance runs in the
// background; a borrower that still meets one drops it and takes or opens another. A
// connection given back that is not fit to be lent again (Connection::Reusable) is closed
// and replaced by Maintain in the same way.
//
// Thread-safe: every member may be called from any thread. Connections are opened and
// closed outside the pool's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "base/periodic_task.h"

#include "base/result.h"
#include "db/connection.h"

namespace db {

using Connector = std::function<base::Result<ConnectionPtr>()>;
using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

class Pool {
 public:
  // How long a borrower waits for a free connection unless SetAcquireTimeout says otherwise.
  static constexpr std::chrono::milliseconds kDefaultAcquireTimeout{30000};
  // How long a connection beyond the idle limit may stay idle before it is closed.
  static constexpr std::chrono::milliseconds kSurplusIdle{30000};
  // An idle connection given back longer ago than this is asked whether the server still
  // keeps it open before it is lent; one given back more recently is lent unasked, and a
  // statement on one closed meanwhile fails as on a connection lost while lent.
  static constexpr std::chrono::milliseconds kCheckedAfter{500};
  // How recently a thread must have given back its own connection for it to be lent to
  // the thread again while it is among the idle connections beyond the limit.
  static constexpr std::chrono::milliseconds kOwnReturnedWithin{1000};
  // How often the background maintenance runs unless StartMaintenance is told otherwise.
  static constexpr std::chrono::milliseconds kMaintenanceInterval{1000};

  // Limits until the setters run: unlimited open connections, 2 idle, unlimited life, and
  // the default acquire time-out. An empty `clock` means std::chrono::steady_clock::now;
  // tests give their own, which must be safe to call from any thread.
  explicit Pool(Connector connect, PoolClock clock = {});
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
      double life_share = 1.0;  // of the longest life this connection lives: 0.95 to 1
      std::chrono::steady_clock::time_point returned{};  // when last given back
      uint64_t id = 0;  // unique in the process, for a thread's claim on it
    };
    Lease(Pool* pool, Slot slot) : pool_(pool), slot_(std::move(slot)) {}
    Pool* pool_;
    Slot slot_;
  };

  // Borrows a connection: an idle one, else the first to come of one given back and one
  // opened for it when the limit allows. Fails with the connector's error, or, when no connection
  // came free within the acquire time-out, with an error that says so and names the time-out.
  base::Result<Lease> Acquire();

  // The statement operations of the SQL access layer, each on a borrowed connection
  // (ExecReturningKey: Connection::ExecReturningKey, for Oracle's inserts).
  base::Error Query(std::string_view sql, std::span<const Value> args, RowSink& sink);
  base::Error QueryReadOnly(std::string_view sql, RowSink& sink);
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args);
  base::Result<std::optional<int64_t>> ExecReturningKey(std::string_view sql,
                                                        std::span<const Value> args);
  base::Error Ping();

  // Opens connections until `n` are idle, within the open limit; they serve the first
  // borrowers without a wait for a connect. Stops at the first failure and returns it.
  base::Error WarmUp(int n);

  // One maintenance pass: closes expired idle connections and opens as many replacements,
  // up to the idle limit, and closes idle connections beyond the limit that have been idle
  // for kSurplusIdle. Connections are opened and closed outside the lock.
  void Maintain();
  // Runs Maintain every `interval` on a background thread until the pool is destroyed. A
  // second call does nothing. The error says why the thread could not be started.
  base::Error StartMaintenance(std::chrono::milliseconds interval = kMaintenanceInterval);

  // The pool now, and its counts since it was made.
  struct Stats {
    int open = 0;  // lent plus idle, not counting opens under way
    int idle = 0;
    uint64_t opened = 0;  // connections opened
    // Borrowers that waited for a connection to come free, every one the limit allows being
    // lent, counted as the wait begins; a wait for a connection being opened is not one.
    uint64_t waits = 0;
    uint64_t timeouts = 0;               // of those, the ones that ran out of time
    std::chrono::nanoseconds waited{0};  // the time of all those waits
  };
  Stats GetStats() const;

 private:
  void release(Lease::Slot slot);
  bool expired(const Lease::Slot& slot, std::chrono::steady_clock::time_point now) const;
  // Opens a connection for a slot already counted in open_; on failure uncounts it.
  base::Result<Lease::Slot> open();
  // The slot of a connection just opened, counted as opened. Called with mu_ held.
  Lease::Slot newSlot(ConnectionPtr conn);
  // Whether one more connection may be opened. Called with mu_ held.
  bool canOpen() const;
  // Starts the opener thread unless it runs; false when no thread can be started. Called
  // with mu_ held.
  bool startOpener();
  // The opener thread: opens the connections that borrowers ask for, one at a time.
  void runOpener();
  // connect_, with whatever it throws turned into its error.
  base::Result<ConnectionPtr> connectCaught();
  // The idle connection that this thread gave back last, if it may be lent to it again
  // (see the class comment); idle_.end() otherwise. Called with mu_ held.
  std::deque<Lease::Slot>::iterator ownIdle(std::chrono::steady_clock::time_point now);
  // Moves idle connections beyond the limit that have been idle long enough to `out`.
  // Called with mu_ held.
  void takeSurplus(std::chrono::steady_clock::time_point now, std::vector<Lease::Slot>& out);

  Connector connect_;
  PoolClock clock_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::deque<Lease::Slot> idle_;  // most recently returned at the back
  int open_ = 0;
  int unfit_ = 0;  // closed when given back, not Reusable; Maintain replaces them
  int max_open_ = 0;
  int max_idle_ = 2;
  std::chrono::seconds max_life_{0};
  std::chrono::milliseconds acquire_timeout_ = kDefaultAcquireTimeout;
  std::minstd_rand random_;                         // guarded by mu_
  uint64_t opened_ = 0, waits_ = 0, timeouts_ = 0;  // guarded by mu_
  std::chrono::nanoseconds waited_{0};              // guarded by mu_
  // The opener's work, guarded by mu_: opens asked for and not begun, opens not finished
  // (both also counted in open_), borrowers waiting, and the failed opens with the last
  // one's error.
  int wanted_ = 0, pending_ = 0, waiting_ = 0;
  uint64_t failures_ = 0;
  base::Error last_failure_;
  bool stopping_ = false;
  std::condition_variable want_;  // wakes the opener

  base::PeriodicTask maintenance_;  // stops before the connections go away
  std::thread opener_;              // started by the first borrower that needs an open
};

}  // namespace db

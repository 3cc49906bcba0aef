#pragma once
// The SQLite backend: a db::Connection over one libsqlite3 database handle.
//
// Ownership: the returned connection owns its handle and every statement it prepared;
// destroying it finalizes the statements and closes the handle. Thread use: one thread at
// a time (the handle is opened without SQLite's own mutex), though different connections
// to the same file may be used from different threads at once; a writer that finds the
// file locked by another connection waits up to five seconds before failing.
//
// Statements are prepared once per text and kept, keyed by the text, up to 256 per
// connection; when the cache is full the least recently used one is finalized (a text
// longer than 4 KiB is kept only until the next such text, see statement_cache.h).
// QueryReadOnly prepares its statement for the one run, and refuses it unless
// sqlite3_stmt_readonly says that it makes no change to the database file. A text holding
// more than one statement is refused before anything runs. Arguments are bound by
// position: null, text, 64-bit integer, double, and a boolean as the integer 1 or 0.
//
// Cells take their text form from the type of each value as SQLite stores it (not from
// the column's declared type): integers in decimal, reals as db::AppendDouble writes them,
// text and blobs byte for byte, NULL as a null cell.
//
// Exec reports the rows changed by the statement itself (0 for statements that change no
// rows, such as CREATE TABLE) and the row id of the row it inserted, 0 when it inserted
// none into a rowid table.
//
// Errors carry SQLite's own message. Failures of a statement leave the connection usable;
// an out-of-memory, I/O, corruption or "not a database" failure marks it broken.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/connection.h"

namespace db {

// Opens `data_source`, a file path or a "file:" URI, for reading and writing; a file that
// does not exist is created empty. On failure the error is SQLite's message.
//
// SQLite lets one writer at a time into a database; the others poll under the busy
// timeout, which is unfair enough that under many concurrent writers some wait past it and
// fail with "database is locked". Connections that share `writers` queue on it before a
// statement that writes, so the busy timeout only covers other processes; the connections
// of one pool share one, and are opened with the same data source and options. Their Exec
// statements all run on the writers' one connection, opened on the first Exec, each in a
// transaction of its own (one that leaves a transaction open is rolled back and fails); a
// statement that writes through Query runs on its own connection in the turn. Without
// `writers`, and for a database in memory or in a temporary file, which only its own
// connection sees, the connection runs its writes itself.
//
// The writers' turn that the connections of one pool share: one writer at a time, in the
// order they came. A writer done with the turn runs the writes queued behind it itself, up
// to kMostCombined of them, before it gives the turn up or hands it to the next in line: the
// next write then starts at once, not when its own thread has been woken and scheduled,
// which on a busy machine takes longer than the write, while the disk waits. Such a write
// runs on another thread than its caller's while its caller waits, so it must touch nothing
// that belongs to a thread; a caller that needs the turn on its own thread takes it with
// lock() (std::unique_lock takes it, with or without a deadline). Made of a mutex and
// condition variables rather than std::timed_mutex, whose timed wait
// (pthread_mutex_clocklock) ThreadSanitizer does not follow.
class SqliteWriters {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Runs `write` in the turn and returns true, or returns false without running it when
  // the turn has not come by `deadline`. What `write` throws is thrown here.
  template <class Write>
  bool Run(Write& write, Deadline deadline) {
    Waiter me;
    me.write = [](void* w) { (*static_cast<Write*>(w))(); };
    me.arg = &write;
    return run(me, deadline);
  }

  // The connection that runs the writes of Exec for every connection sharing the turn:
  // one connection keeps its page cache from write to write, where a write on another
  // connection than the last finds its cache stale and reads the pages again. Used, opened
  // and replaced only by the holder of the turn.
  ConnectionPtr writer;

  void lock() { take(std::nullopt); }
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) { return take(deadline); }
  void unlock() { leave(); }

  // Callers queued for the turn now.
  std::size_t Waiting() const {
    std::lock_guard hold(mu_);
    return queue_.size();
  }

  // Writes run by one holder of the turn for others before it passes the turn on, and the
  // time after which it starts no more of them: the bounds keep a holder from serving
  // others for long before its own caller is answered.
  static constexpr int kMostCombined = 8;
  static constexpr std::chrono::milliseconds kCombineFor{5};

 private:
  struct Waiter {
    void (*write)(void*) = nullptr;  // null: the turn itself is wanted
    void* arg = nullptr;
    std::exception_ptr error;
    bool started = false, done = false, handed = false;  // guarded by mu_
    // Made once the waiter queues. Shared, so that the holder wakes the waiter after it has
    // let go of mu_ (a waiter woken under it would only wait for mu_ again, on a busy
    // machine often on the holder's own processor, ahead of the holder's next write), even
    // though the waiter may then have returned already.
    std::shared_ptr<std::condition_variable> wake;
  };
  enum class Entry { kHolding, kDone, kTimedOut };

  bool run(Waiter& me, Deadline deadline);
  bool take(Deadline deadline);
  Entry enter(Waiter& me, Deadline deadline);
  // Runs the queued writes, then frees the turn or hands it to the next in line.
  void leave();

  mutable std::mutex mu_;
  std::deque<Waiter*> queue_;  // guarded by mu_
  bool busy_ = false;          // guarded by mu_
};

// A database file that this call creates is switched to write-ahead logging, under which
// readers and the one writer do not block one another; an existing file keeps its journal
// mode. The connection runs at the `synchronous` level of its options.
struct SqliteOptions {
  std::shared_ptr<SqliteWriters> writers;  // null: a lock of the connection's own
  // A positive value bounds each statement: its turn among the writers, the busy timeout
  // (then the shorter of the two) and its running time, after which it is interrupted and
  // fails with "interrupted".
  int statement_timeout_seconds = 0;
  // How often SQLite waits for the disk: one of SqliteSynchronousLevels.
  std::string synchronous = "FULL";
};

// The levels of SQLite's synchronous setting, from the fastest to the safest.
inline constexpr std::string_view kSqliteSynchronousLevels[] = {"OFF", "NORMAL", "FULL", "EXTRA"};

base::Result<ConnectionPtr> OpenSqlite(const std::string& data_source, SqliteOptions options = {});

}  // namespace db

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
#include <memory>
#include <mutex>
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
// of one pool share one. Without it the connection has a lock of its own.
//
// The writers' turn that the connections of one pool share: one writer at a time. Made of a
// mutex and a condition variable rather than std::timed_mutex, whose timed wait
// (pthread_mutex_clocklock) ThreadSanitizer does not follow. It meets the TimedLockable
// requirements, so std::unique_lock takes it.
class SqliteWriters {
 public:
  void lock() {
    std::unique_lock hold(mu_);
    free_.wait(hold, [this] { return !busy_; });
    busy_ = true;
  }
  bool try_lock() {
    std::lock_guard hold(mu_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock hold(mu_);
    if (!free_.wait_until(hold, deadline, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  void unlock() {
    {
      std::lock_guard hold(mu_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool busy_ = false;  // guarded by mu_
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

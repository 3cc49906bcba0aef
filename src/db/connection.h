#pragma once
// One open connection to the database, behind which each backend hides its client
// library. A connection is used by one thread at a time (the pool guarantees it). Every
// statement is written with "?" markers and runs alone in autocommit mode; arguments are
// always bound, never written into the text. Each connection keeps the statements it
// prepared, keyed by their text, and reuses them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "db/value.h"

namespace db {

// One statement of QueryPair, with the sink that gets its rows.
struct QueryStep {
  std::string_view sql;
  std::span<const Value> args;
  RowSink& sink;
};

// What each statement of QueryPair ended with.
struct PairErrors {
  base::Error first;
  base::Error second;  // no error as well when the second statement was skipped
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs a statement that returns rows and streams them into `sink`. On error the sink may
  // have received some rows; the error is the database's or the client library's text.
  virtual base::Error Query(std::string_view sql, std::span<const Value> args, RowSink& sink) = 0;

  // Runs two statements that return rows, each as Query runs it: `first`, then `second`
  // unless `skip_second` answers true once first's rows are in. A backend that can send
  // both before it reads either does so, in one round trip; `second` then runs on the
  // server whatever `skip_second` answers, and its rows stay out of its sink when skipped.
  // `second` never runs after `first` failed.
  virtual PairErrors QueryPair(QueryStep first, QueryStep second,
                               const std::function<bool()>& skip_second) {
    PairErrors out;
    out.first = Query(first.sql, first.args, first.sink);
    if (!out.first && !skip_second()) out.second = Query(second.sql, second.args, second.sink);
    return out;
  }

  // Runs a statement that a client wrote, without arguments, so that it cannot change the
  // database: PostgreSQL and MySQL run it inside a read-only transaction that is rolled
  // back afterwards, which also undoes what it set for the session where the database
  // allows; SQLite runs it only when it reports the statement as read-only. A statement
  // that would write fails with the database's refusal, as any failing statement. The text
  // is prepared for this one run and not kept. On error the sink may have received rows.
  virtual base::Error QueryReadOnly(std::string_view sql, RowSink& sink) = 0;

  // Runs a statement without a result set.
  virtual base::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) = 0;

  // Runs an INSERT whose last "?" marker, the one after those of `args`, is an output
  // parameter that receives a 64-bit integer: the key that Oracle's RETURNING <key> INTO
  // hands back. Answers the key, nullopt when the database gave back NULL. Backends without
  // output parameters answer an error of code kUnavailable without running anything.
  virtual base::Result<std::optional<int64_t>> ExecReturningKey(std::string_view sql,
                                                                std::span<const Value> args) {
    (void)sql;
    (void)args;
    return base::Error(base::ErrorCode::kUnavailable,
                       "this driver has no output parameters for a generated key");
  }

  // A round trip to the server.
  virtual base::Error Ping() = 0;

  // Cheap check, without waiting, used before an idle connection is lent again: false when
  // the server has closed the connection or it is otherwise known to be unusable.
  virtual bool Alive() = 0;

  // True once a failure has made the connection unusable; the pool then drops it instead
  // of keeping it.
  virtual bool Broken() const = 0;

  // False once the connection holds more memory than is worth keeping between statements,
  // such as a client library's buffer grown for a very large value, which it never gives
  // back, or once QueryReadOnly has run a client's statement on a database server, whose
  // session may keep what that statement took beyond its rollback (an advisory or named
  // lock, a user variable); the pool then closes it when it is returned rather than keep
  // it idle.
  virtual bool Reusable() const { return true; }
};

using ConnectionPtr = std::unique_ptr<Connection>;

}  // namespace db

#include "db/backends/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/record_text.h"
#include "db/statement_cache.h"

namespace db {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// How many virtual machine instructions SQLite runs between two looks at the clock.
constexpr int kProgressInstructions = 10000;

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DatabasePtr = std::unique_ptr<sqlite3, DatabaseCloser>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The failures after which the handle is not worth keeping. Anything else (syntax,
// constraints, a busy file) belongs to one statement.
bool breaksConnection(int rc) {
  switch (rc & 0xff) {
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

const char* skipBlanks(const char* p, const char* end) {
  while (p < end &&
         (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) {
    ++p;
  }
  return p;
}

// Texts are bound without a copy (SQLITE_STATIC): the argument outlives every step of the
// run, and the bindings are cleared when the run ends, before the caller's strings go.
int bindOne(sqlite3_stmt* stmt, int pos, const Value& v) {
  if (auto text = TextOf(v)) {
    return sqlite3_bind_text64(stmt, pos, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  if (const auto* i = std::get_if<int64_t>(&v)) return sqlite3_bind_int64(stmt, pos, *i);
  if (const auto* d = std::get_if<double>(&v)) return sqlite3_bind_double(stmt, pos, *d);
  if (const auto* b = std::get_if<bool>(&v)) return sqlite3_bind_int(stmt, pos, *b ? 1 : 0);
  return sqlite3_bind_null(stmt, pos);
}

// Returns a cached statement to its initial state when a run ends, however it ends, so it
// is ready for the next use: the reset ends the statement's transaction at once (a
// half-read SELECT would otherwise keep its read lock on the file) and clearing the
// bindings drops the pointers to the caller's texts.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ResetOnExit() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

class SqliteConnection final : public Connection {
 public:
  // `writer_source`: where and how the shared writers' connection is opened; none for a
  // connection with a lock of its own, which runs its writes itself.
  SqliteConnection(DatabasePtr db, std::shared_ptr<SqliteWriters> writers,
                   std::chrono::seconds statement_timeout,
                   std::optional<std::pair<std::string, SqliteOptions>> writer_source)
      : writers_(std::move(writers)),
        writer_source_(std::move(writer_source)),
        db_(std::move(db)),
        statement_timeout_(statement_timeout) {
    if (statement_timeout_.count() > 0) {
      sqlite3_progress_handler(db_.get(), kProgressInstructions, &SqliteConnection::pastDeadline,
                               this);
    }
  }

  base::Error Query(std::string_view sql, std::span<const Value> args, RowSink& sink) override;
  base::Error QueryReadOnly(std::string_view sql, RowSink& sink) override;
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) override;
  base::Error Ping() override;
  bool Alive() override { return !broken_; }
  bool Broken() const override { return broken_; }

 private:
  base::Result<sqlite3_stmt*> statementFor(std::string_view sql);
  base::Result<StatementPtr> prepareOne(std::string_view sql, unsigned int flags);
  base::Error refuseSecondStatement(const char* tail, const char* end);
  base::Error bind(sqlite3_stmt* stmt, std::span<const Value> args);
  base::Error convertRow(sqlite3_stmt* stmt, int columns);
  base::Error readRows(sqlite3_stmt* stmt, RowSink& sink);
  base::Error failure(int rc);
  base::Error outOfMemory();
  // Starts the statement's time; for one that writes, also waits for the writers' lock,
  // which readers never take. An error when the wait outlasts the statement's time.
  base::Result<std::unique_lock<SqliteWriters>> begin(sqlite3_stmt* stmt);
  // Exec's statement, run on this connection by a holder of the writers' turn.
  base::Result<ExecResult> execHere(std::string_view sql, std::span<const Value> args,
                                    std::optional<std::chrono::steady_clock::time_point> deadline);
  // The connection that runs Exec's statements: the writers' own when they are shared,
  // opened here on first use and again after it broke; else this one. In the turn only.
  base::Result<SqliteConnection*> writingConnection();
  // Starts the statement's time: its deadline, none when statements are not bounded.
  std::optional<std::chrono::steady_clock::time_point> startClock();
  base::Error turnTimedOut();
  // SQLite's progress handler: nonzero interrupts the running statement.
  static int pastDeadline(void* self);

  std::shared_ptr<SqliteWriters> writers_;  // shared by the connections of one pool
  const std::optional<std::pair<std::string, SqliteOptions>> writer_source_;
  DatabasePtr db_;
  const std::chrono::seconds statement_timeout_;  // 0: none
  std::chrono::steady_clock::time_point deadline_;
  bool broken_ = false;
  // Declared after db_ so that the statements are finalized before the handle is closed.
  StatementCache<StatementPtr> statements_;
  // Reused from row to row and from query to query.
  std::vector<std::string> names_;
  std::vector<Cell> cells_;
  std::vector<std::pair<int, size_t>> numbers_;  // column, offset in row_text_
  std::string row_text_;
};

base::Error SqliteConnection::failure(int rc) {
  if (breaksConnection(rc)) broken_ = true;
  return base::Error(sqlite3_errmsg(db_.get()));
}

base::Error SqliteConnection::outOfMemory() {
  broken_ = true;
  return base::Error(sqlite3_errstr(SQLITE_NOMEM));
}

base::Result<sqlite3_stmt*> SqliteConnection::statementFor(std::string_view sql) {
  if (StatementPtr* cached = statements_.Find(sql)) return cached->get();
  auto stmt = prepareOne(sql, SQLITE_PREPARE_PERSISTENT);
  if (!stmt.ok()) return stmt.error();
  // A statement dropped to make room is finalized here.
  return statements_.Insert(sql, std::move(stmt).value()).handle.get();
}

// Prepares the one statement that `sql` holds.
base::Result<StatementPtr> SqliteConnection::prepareOne(std::string_view sql, unsigned int flags) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) return base::Error("statement text too long");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc =
      sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) return failure(rc);
  if (!stmt) return base::Error("statement text holds no statement");
  if (auto error = refuseSecondStatement(tail, sql.data() + sql.size())) return error;
  return stmt;
}

// SQLite prepares only the first statement of a text and hands back the rest; running
// just that first one would silently drop the others. The rest may hold blanks, comments
// and empty statements (";"), nothing else. Preparing it does not run it.
base::Error SqliteConnection::refuseSecondStatement(const char* tail, const char* end) {
  if (tail == nullptr) return {};
  for (tail = skipBlanks(tail, end); tail < end; tail = skipBlanks(tail, end)) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), tail, static_cast<int>(end - tail), &raw, &next);
    StatementPtr stmt(raw);
    if (rc != SQLITE_OK || stmt || next == nullptr || next <= tail) {
      return base::Error("statement text holds more than one statement");
    }
    tail = next;
  }
  return {};
}

base::Error SqliteConnection::bind(sqlite3_stmt* stmt, std::span<const Value> args) {
  int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(wanted) != args.size()) {
    return base::Error("statement takes " + std::to_string(wanted) + " arguments, " +
                       std::to_string(args.size()) + " given");
  }
  for (int i = 0; i < wanted; ++i) {
    int rc = bindOne(stmt, i + 1, args[i]);
    if (rc != SQLITE_OK) return failure(rc);
  }
  return {};
}

// Texts and blobs are handed on where SQLite keeps them (valid until the next step);
// numbers are written into one buffer for the row.
base::Error SqliteConnection::convertRow(sqlite3_stmt* stmt, int columns) {
  cells_.assign(static_cast<size_t>(columns), Cell{});
  numbers_.clear();
  row_text_.clear();
  for (int i = 0; i < columns; ++i) {
    Cell& cell = cells_[i];
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        cell.integer = true;
        numbers_.emplace_back(i, row_text_.size());
        AppendInt(row_text_, sqlite3_column_int64(stmt, i));
        break;
      case SQLITE_FLOAT:
        numbers_.emplace_back(i, row_text_.size());
        AppendDouble(row_text_, sqlite3_column_double(stmt, i));
        break;
      case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        if (text == nullptr) return outOfMemory();
        cell.text = std::string_view(reinterpret_cast<const char*>(text),
                                     static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        break;
      }
      case SQLITE_BLOB: {
        const void* bytes = sqlite3_column_blob(stmt, i);
        auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
        // An empty blob comes back as a null pointer; it is still a value, not NULL.
        if (bytes == nullptr && size > 0) return outOfMemory();
        cell.text = std::string_view(static_cast<const char*>(bytes), size);
        break;
      }
      default:
        cell.null = true;
        break;
    }
  }
  // Views into the buffer are taken only once it has stopped growing, since growing may
  // have moved it.
  std::string_view all(row_text_);
  for (size_t k = 0; k < numbers_.size(); ++k) {
    size_t from = numbers_[k].second;
    size_t to = k + 1 < numbers_.size() ? numbers_[k + 1].second : all.size();
    cells_[numbers_[k].first].text = all.substr(from, to - from);
  }
  return {};
}

base::Error SqliteConnection::Query(std::string_view sql, std::span<const Value> args,
                                    RowSink& sink) {
  auto prepared = statementFor(sql);
  if (!prepared.ok()) return prepared.error();
  sqlite3_stmt* stmt = prepared.value();
  // Taken before the reset below, so let go after it: the statement's transaction has
  // ended when the next writer comes in.
  auto turn = begin(stmt);
  if (!turn.ok()) return turn.error();
  ResetOnExit reset(stmt);
  if (auto error = bind(stmt, args)) return error;
  return readRows(stmt, sink);
}

// The statement is finalized when this returns, which also ends its read transaction.
base::Error SqliteConnection::QueryReadOnly(std::string_view sql, RowSink& sink) {
  auto prepared = prepareOne(sql, 0);
  if (!prepared.ok()) return prepared.error();
  sqlite3_stmt* stmt = prepared.value().get();
  if (sqlite3_stmt_readonly(stmt) == 0) {
    return base::Error("the statement would change the database, and may only read it");
  }
  if (auto error = bind(stmt, {})) return error;
  auto turn = begin(stmt);  // a read: only the statement's time
  if (!turn.ok()) return turn.error();
  return readRows(stmt, sink);
}

// Steps a bound statement through all its rows.
base::Error SqliteConnection::readRows(sqlite3_stmt* stmt, RowSink& sink) {
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failure(rc);
  // The names are read after the first step: when the schema changed since the statement
  // was prepared, SQLite prepares it again there and its columns may have changed too.
  int columns = sqlite3_column_count(stmt);
  names_.resize(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name == nullptr) return outOfMemory();
    names_[i].assign(name);
  }
  sink.Columns(names_);

  for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
    if (auto error = convertRow(stmt, columns)) return error;
    sink.Row(cells_);
  }
  if (rc != SQLITE_DONE) return failure(rc);
  return {};
}

base::Result<ExecResult> SqliteConnection::Exec(std::string_view sql, std::span<const Value> args) {
  const std::optional<std::chrono::steady_clock::time_point> deadline = startClock();
  base::Result<ExecResult> result = ExecResult{};
  // Touches only the connection that runs the statement, so another writer's thread may
  // run it in the writers' turn.
  auto write = [&] {
    auto on = writingConnection();
    if (!on.ok()) {
      result = on.error();
      return;
    }
    SqliteConnection* writer = on.value();
    result = writer->execHere(sql, args, deadline);
    // The writers' connection runs every caller's statements, each in a transaction of
    // its own: one that a statement left open would take in the next callers' writes.
    if (writer != this && sqlite3_get_autocommit(writer->db_.get()) == 0) {
      (void)sqlite3_exec(writer->db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      result = base::Error("a statement that leaves a transaction open is not run here");
    }
  };
  if (!writers_->Run(write, deadline)) return turnTimedOut();
  return result;
}

base::Result<SqliteConnection*> SqliteConnection::writingConnection() {
  if (!writer_source_) return this;
  ConnectionPtr& writer = writers_->writer;
  if (writer && writer->Broken()) writer.reset();
  if (!writer) {
    auto opened = OpenSqlite(writer_source_->first, writer_source_->second);
    if (!opened.ok()) {
      return base::Error("opening the writers' connection: " + opened.error().detail());
    }
    writer = std::move(opened).value();
  }
  return static_cast<SqliteConnection*>(writer.get());
}

base::Result<ExecResult> SqliteConnection::execHere(
    std::string_view sql, std::span<const Value> args,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline.value_or(std::chrono::steady_clock::time_point::max());
  auto prepared = statementFor(sql);
  if (!prepared.ok()) return prepared.error();
  sqlite3_stmt* stmt = prepared.value();
  ResetOnExit reset(stmt);
  if (auto error = bind(stmt, args)) return error;

  // SQLite keeps the change count and the last row id per connection, and a statement
  // that changes or inserts nothing leaves the previous statement's figures in place.
  // Clearing the row id and comparing the running total of changes makes both this
  // statement's own.
  sqlite3* db = db_.get();
  sqlite3_set_last_insert_rowid(db, 0);
  int64_t changes_before = sqlite3_total_changes64(db);
  int rc = sqlite3_step(stmt);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);  // rows (RETURNING, SELECT) are not wanted
  if (rc != SQLITE_DONE) return failure(rc);

  ExecResult result;
  result.rows_affected = sqlite3_total_changes64(db) != changes_before ? sqlite3_changes64(db) : 0;
  result.last_insert_id = sqlite3_last_insert_rowid(db);
  return result;
}

std::optional<std::chrono::steady_clock::time_point> SqliteConnection::startClock() {
  if (statement_timeout_.count() == 0) return std::nullopt;
  deadline_ = std::chrono::steady_clock::now() + statement_timeout_;
  return deadline_;
}

base::Error SqliteConnection::turnTimedOut() {
  return base::Error(base::ErrorCode::kTimedOut,
                     "database is locked: other writers held it for the whole statement time");
}

base::Result<std::unique_lock<SqliteWriters>> SqliteConnection::begin(sqlite3_stmt* stmt) {
  const auto deadline = startClock();
  if (sqlite3_stmt_readonly(stmt) != 0) return std::unique_lock<SqliteWriters>();
  if (!deadline) return std::unique_lock<SqliteWriters>(*writers_);
  std::unique_lock<SqliteWriters> turn(*writers_, *deadline);
  if (!turn.owns_lock()) return turnTimedOut();
  return turn;
}

int SqliteConnection::pastDeadline(void* self) {
  return std::chrono::steady_clock::now() >= static_cast<SqliteConnection*>(self)->deadline_ ? 1
                                                                                             : 0;
}

// Reads the database header rather than running "SELECT 1", which never touches the
// file: a file that is not a database, or one that cannot be read, fails here.
base::Error SqliteConnection::Ping() {
  auto prepared = statementFor("PRAGMA schema_version");
  if (!prepared.ok()) return prepared.error();
  sqlite3_stmt* stmt = prepared.value();
  ResetOnExit reset(stmt);
  auto turn = begin(stmt);  // a read: only the statement's time
  if (!turn.ok()) return turn.error();
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return failure(rc);
  return {};
}

}  // namespace

bool SqliteWriters::run(Waiter& me, Deadline deadline) {
  switch (enter(me, deadline)) {
    case Entry::kTimedOut:
      return false;
    case Entry::kDone:
      if (me.error) std::rethrow_exception(me.error);
      return true;
    case Entry::kHolding:
      break;
  }
  try {
    me.write(me.arg);
  } catch (...) {
    leave();
    throw;
  }
  leave();
  return true;
}

bool SqliteWriters::take(Deadline deadline) {
  Waiter me;  // no write: only handed the turn, never run
  return enter(me, deadline) == Entry::kHolding;
}

SqliteWriters::Entry SqliteWriters::enter(Waiter& me, Deadline deadline) {
  std::unique_lock hold(mu_);
  if (!busy_) {
    busy_ = true;
    return Entry::kHolding;
  }
  me.wake = std::make_shared<std::condition_variable>();
  queue_.push_back(&me);
  for (;;) {
    if (me.done) return Entry::kDone;
    if (me.handed) return Entry::kHolding;
    if (!deadline || me.started) {
      me.wake->wait(hold);
    } else if (me.wake->wait_until(hold, *deadline) == std::cv_status::timeout && !me.done &&
               !me.handed && !me.started) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
      return Entry::kTimedOut;
    }
  }
}

void SqliteWriters::leave() {
  std::unique_lock hold(mu_);
  const auto until = std::chrono::steady_clock::now() + kCombineFor;
  for (int ran = 0; !queue_.empty(); ++ran) {
    Waiter* next = queue_.front();
    queue_.pop_front();
    // Once its caller sees `handed` or `done` it may return, and the waiter is gone: only
    // the shared `wake` is touched after that.
    std::shared_ptr<std::condition_variable> wake = next->wake;
    if (next->write == nullptr || ran == kMostCombined ||
        (ran > 0 && std::chrono::steady_clock::now() >= until)) {
      next->handed = true;  // the turn stays taken, now by the next in line
      hold.unlock();
      wake->notify_one();
      return;
    }
    next->started = true;
    hold.unlock();
    try {
      next->write(next->arg);
    } catch (...) {
      next->error = std::current_exception();
    }
    hold.lock();
    next->done = true;
    hold.unlock();
    wake->notify_one();
    hold.lock();
  }
  busy_ = false;
}

// SQLite counts the memory it holds under one mutex of the process, taken on every
// allocation and release of every connection: with many connections reading at once, they
// queue on it. Nothing here reads the count. Set once, before the library's first use; a
// library that something else has started already keeps counting.
static void stopCountingMemory() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

base::Result<ConnectionPtr> OpenSqlite(const std::string& data_source, SqliteOptions options) {
  std::shared_ptr<SqliteWriters> writers = std::move(options.writers);
  options.writers.reset();  // the writers' connection has a lock of its own
  const std::chrono::seconds statement_timeout(std::max(options.statement_timeout_seconds, 0));
  if (std::find(std::begin(kSqliteSynchronousLevels), std::end(kSqliteSynchronousLevels),
                options.synchronous) == std::end(kSqliteSynchronousLevels)) {
    return base::Error("\"" + options.synchronous +
                       "\" is not a synchronous level of SQLite: OFF, NORMAL, FULL or EXTRA");
  }
  // Connections of the pool run on different threads at once; a library built without
  // any locking cannot allow that.
  if (sqlite3_threadsafe() == 0) return base::Error("libsqlite3 is built without thread support");
  stopCountingMemory();

  // A plain path that names no file yet: this call creates the database.
  std::error_code ec;
  const bool creating = !data_source.empty() && data_source != ":memory:" &&
                        !data_source.starts_with("file:") &&
                        !std::filesystem::exists(data_source, ec) && !ec;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      data_source.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  DatabasePtr db(raw);
  if (rc != SQLITE_OK) {
    return base::Error(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  }
  // Writers on other connections to the same file are waited for rather than failing
  // at once with "database is locked".
  int busy_ms = kBusyTimeoutMs;
  if (statement_timeout.count() > 0) {
    busy_ms = static_cast<int>(std::min<int64_t>(busy_ms, statement_timeout.count() * 1000));
  }
  sqlite3_busy_timeout(db.get(), busy_ms);
  // The level is one of a fixed set of words, checked above.
  std::string pragmas = "PRAGMA synchronous = " + options.synchronous + ";";
  if (creating) pragmas.append("PRAGMA journal_mode = WAL;");
  if (sqlite3_exec(db.get(), pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::Error(sqlite3_errmsg(db.get()));
  }
  // A database in memory or in a temporary file belongs to its connection alone: another
  // connection opened with the same name gets a database of its own, so such a connection
  // runs its writes itself.
  std::optional<std::pair<std::string, SqliteOptions>> writer_source;
  const char* file = sqlite3_db_filename(db.get(), "main");
  if (writers && file != nullptr && *file != '\0') writer_source.emplace(data_source, options);
  if (!writers) writers = std::make_shared<SqliteWriters>();
  return ConnectionPtr(std::make_unique<SqliteConnection>(
      std::move(db), std::move(writers), statement_timeout, std::move(writer_source)));
}

}  // namespace db

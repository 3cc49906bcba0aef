#include "db/backends/mysql_connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>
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

// First size of a text column's fetch buffer; it grows to the longest value read.
constexpr unsigned long kMinTextBuffer = 64;
constexpr unsigned long kMaxFirstTextBuffer = 4096;

// ---- client handles ----------------------------------------------------------------

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

// Errors after which the connection cannot carry another statement: the link is gone,
// the server closed or killed the session, or the protocol lost its place.
bool isConnectionError(unsigned int code) {
  switch (code) {
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_NET_PACKET_TOO_LARGE:
    case CR_SSL_CONNECTION_ERROR:
    case CR_MALFORMED_PACKET:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case CR_ERR_NET_UNCOMPRESS:
    case ER_SERVER_SHUTDOWN:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

void appendDateText(std::string& out, const MYSQL_TIME& t) {
  AppendPadded(out, t.year, 4);
  out.push_back('-');
  AppendPadded(out, t.month, 2);
  out.push_back('-');
  AppendPadded(out, t.day, 2);
}

// "HH:MM:SS" and, when the column has fraction digits, "." and that many digits, the way
// the server writes the value in text.
void appendClockText(std::string& out, unsigned long long hours, const MYSQL_TIME& t,
                     unsigned int decimals) {
  AppendPadded(out, hours, 2);
  out.push_back(':');
  AppendPadded(out, t.minute, 2);
  out.push_back(':');
  AppendPadded(out, t.second, 2);
  if (decimals > 6) decimals = t.second_part != 0 ? 6 : 0;  // an expression of unknown scale
  if (decimals == 0) return;
  unsigned long long frac = t.second_part;
  for (unsigned int i = decimals; i < 6; ++i) frac /= 10;
  out.push_back('.');
  AppendPadded(out, frac, static_cast<int>(decimals));
}

enum class Kind { kSigned, kUnsigned, kFloat, kDouble, kDate, kDateTime, kTime, kBytes };

// The fetch target of one result column. The client library writes into it on each fetch;
// the MYSQL_BIND entries point at these members.
struct OutColumn {
  Kind kind = Kind::kBytes;
  unsigned int decimals = 0;
  long long i = 0;  // kUnsigned reads the same bits as unsigned
  float f = 0;
  double d = 0;
  MYSQL_TIME time{};
  std::string bytes;  // kBytes; sized to the buffer the library may fill
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  size_t text_start = 0;  // where this cell's text begins in the row buffer
};

// Storage for one bound argument; the MYSQL_BIND of the argument points into it.
struct ParamSlot {
  long long i = 0;
  double d = 0;
  signed char b = 0;
  unsigned long length = 0;
};

// What a table change can alter in a column the statement reads from a table, as the
// column descriptions report it. Names are left out: they are what the client library
// does not update.
struct ColumnShape {
  enum_field_types type;
  unsigned int flags;
  unsigned long length;
  unsigned int decimals;
  unsigned int charsetnr;
  bool from_table;  // false for an expression, whose type may follow the arguments

  bool operator==(const ColumnShape&) const = default;
};

ColumnShape shapeOf(const MYSQL_FIELD& f) {
  return {f.type, f.flags, f.length, f.decimals, f.charsetnr, f.org_table_length > 0};
}

std::vector<ColumnShape> shapesOf(const MYSQL_FIELD* fields, unsigned int n) {
  std::vector<ColumnShape> shapes;
  for (unsigned int k = 0; k < n; ++k) shapes.push_back(shapeOf(fields[k]));
  return shapes;
}

// A statement kept for its text, with its columns as they were last known: as prepared,
// then as the first run that read rows described them.
struct Prepared {
  StmtPtr stmt;
  std::vector<ColumnShape> columns;
  // The server described no columns at prepare, yet a run returned rows: a data change
  // with RETURNING. Only a run of a freshly prepared statement of this kind gives the
  // names of its columns, so it is prepared again before each run.
  bool prepare_each_run = false;
};

class MySqlConnection final : public Connection {
 public:
  explicit MySqlConnection(MysqlPtr mysql) : mysql_(std::move(mysql)) {}

  base::Error Query(std::string_view sql, std::span<const Value> args, RowSink& sink) override;
  base::Error QueryReadOnly(std::string_view sql, RowSink& sink) override;
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) override;
  base::Error Ping() override;
  bool Alive() override;
  bool Broken() const override { return broken_; }
  bool Reusable() const override { return !ran_clients_statement_; }

 private:
  // A statement that has run; `reused` when it was prepared before this call.
  struct Executed {
    Prepared* prepared;
    bool reused;
  };

  base::Result<Prepared*> prepare(std::string_view sql);
  base::Result<Executed> execute(std::string_view sql, std::span<const Value> args);
  bool tableColumnsChanged(const Prepared& prepared, const MYSQL_FIELD* fields, unsigned int n);
  void bindArgs(std::span<const Value> args);
  void bindResults(const MYSQL_FIELD* fields, unsigned int n);
  base::Error fetchRows(MYSQL_STMT* stmt, const MYSQL_FIELD* fields, unsigned int n, RowSink& sink);
  base::Error runOnce(std::string_view sql, RowSink& sink);
  base::Error command(std::string_view sql);
  base::Error fetchTruncated(MYSQL_STMT* stmt, unsigned int n);
  void appendCell(OutColumn& c);
  base::Error stmtError(MYSQL_STMT* stmt);
  base::Error failAndReset(MYSQL_STMT* stmt);

  // Declared first so that it is closed after every statement of the cache.
  MysqlPtr mysql_;
  bool broken_ = false;
  bool ran_clients_statement_ = false;  // QueryReadOnly has run

  // Closing a statement that leaves the cache also closes it on the server and discards a
  // result still waiting to be read.
  StatementCache<Prepared> statements_;

  // Reused from statement to statement so that a call allocates only when it needs more
  // room than any before it.
  std::vector<MYSQL_BIND> param_binds_;
  std::vector<ParamSlot> param_slots_;
  std::vector<MYSQL_BIND> result_binds_;
  std::vector<OutColumn> columns_;
  std::vector<std::string> names_;
  std::vector<Cell> cells_;
  std::string row_text_;
};

base::Error MySqlConnection::stmtError(MYSQL_STMT* stmt) {
  if (isConnectionError(mysql_stmt_errno(stmt))) broken_ = true;
  return base::Error(mysql_stmt_error(stmt));
}

// Takes the error, then puts the statement back in its prepared state (dropping what is
// left of a result) so that the next use starts clean.
base::Error MySqlConnection::failAndReset(MYSQL_STMT* stmt) {
  base::Error err = stmtError(stmt);
  if (!broken_) mysql_stmt_reset(stmt);
  return err;
}

base::Result<Prepared*> MySqlConnection::prepare(std::string_view sql) {
  StmtPtr stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) return base::Error(mysql_error(mysql_.get()));
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return stmtError(stmt.get());
  Prepared prepared{std::move(stmt), {}};
  if (ResultPtr meta{mysql_stmt_result_metadata(prepared.stmt.get())}) {
    prepared.columns = shapesOf(mysql_fetch_fields(meta.get()), mysql_num_fields(meta.get()));
  }
  // A statement dropped to make room is closed here.
  return &statements_.Insert(sql, std::move(prepared)).handle;
}

void MySqlConnection::bindArgs(std::span<const Value> args) {
  param_binds_.assign(args.size(), MYSQL_BIND{});
  param_slots_.assign(args.size(), ParamSlot{});
  for (size_t k = 0; k < args.size(); ++k) {
    MYSQL_BIND& b = param_binds_[k];
    ParamSlot& slot = param_slots_[k];
    const Value& v = args[k];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto s = TextOf(v)) {
      slot.length = s->size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());  // only read by the library
      b.buffer_length = slot.length;
      b.length = &slot.length;
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      slot.i = *i;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &slot.i;
    } else if (const auto* d = std::get_if<double>(&v)) {
      slot.d = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &slot.d;
    } else {
      slot.b = std::get<bool>(v) ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &slot.b;
    }
  }
}

base::Result<MySqlConnection::Executed> MySqlConnection::execute(std::string_view sql,
                                                                 std::span<const Value> args) {
  for (int attempt = 0;; ++attempt) {
    Executed run{statements_.Find(sql), true};
    if (run.prepared != nullptr && run.prepared->prepare_each_run) {
      statements_.Erase(sql);
      run.prepared = nullptr;
    }
    if (run.prepared == nullptr) {
      auto prepared = prepare(sql);
      if (!prepared.ok()) return prepared.error();
      run = {prepared.value(), false};
    }
    MYSQL_STMT* stmt = run.prepared->stmt.get();
    unsigned long markers = mysql_stmt_param_count(stmt);
    if (markers != args.size()) {
      return base::Error("statement has " + std::to_string(markers) + " parameter markers but " +
                         std::to_string(args.size()) + " arguments were given");
    }
    if (!args.empty()) {
      bindArgs(args);
      if (mysql_stmt_bind_param(stmt, param_binds_.data()) != 0) return failAndReset(stmt);
    }
    if (mysql_stmt_execute(stmt) == 0) {
      if (run.prepared->columns.empty() && mysql_stmt_field_count(stmt) > 0) {
        run.prepared->prepare_each_run = true;
      }
      return run;
    }
    // The statement's table gained or lost columns since it was prepared, and the library
    // cannot fit the new shape into the old statement. Only a statement that returns rows
    // meets this, and none of its rows were read: a freshly prepared one runs it again.
    if (mysql_stmt_errno(stmt) == CR_NEW_STMT_METADATA && attempt == 0) {
      statements_.Erase(sql);
      continue;
    }
    return failAndReset(stmt);
  }
}

// When a table changed under a kept statement without changing its number of columns, the
// server prepares the statement again by itself and sends the new column descriptions with
// the rows; the client library takes the new types into the statement but keeps the names
// it had. A changed description of a column read from a table tells that this happened.
// Columns computed from expressions are not compared: their type may follow the arguments
// of each run, and their names are written in the statement. A column that is only renamed,
// keeping its type and size, leaves no such trace.
bool MySqlConnection::tableColumnsChanged(const Prepared& prepared, const MYSQL_FIELD* fields,
                                          unsigned int n) {
  if (prepared.columns.size() != n) return true;
  for (unsigned int k = 0; k < n; ++k) {
    const ColumnShape& before = prepared.columns[k];
    if (before.from_table && !(shapeOf(fields[k]) == before)) return true;
  }
  return false;
}

void MySqlConnection::bindResults(const MYSQL_FIELD* fields, unsigned int n) {
  if (columns_.size() < n) columns_.resize(n);
  result_binds_.assign(n, MYSQL_BIND{});
  for (unsigned int k = 0; k < n; ++k) {
    const MYSQL_FIELD& f = fields[k];
    OutColumn& c = columns_[k];
    MYSQL_BIND& b = result_binds_[k];
    b.is_null = &c.is_null;
    b.length = &c.length;
    b.error = &c.error;
    c.decimals = f.decimals;
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        c.kind = (f.flags & UNSIGNED_FLAG) ? Kind::kUnsigned : Kind::kSigned;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.kind == Kind::kUnsigned;
        break;
      case MYSQL_TYPE_FLOAT:
        c.kind = Kind::kFloat;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f;
        break;
      case MYSQL_TYPE_DOUBLE:
        c.kind = Kind::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
        c.kind = Kind::kDate;
        b.buffer_type = MYSQL_TYPE_DATE;
        b.buffer = &c.time;
        break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_DATETIME2:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIMESTAMP2:
        c.kind = Kind::kDateTime;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.time;
        break;
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_TIME2:
        c.kind = Kind::kTime;
        b.buffer_type = MYSQL_TYPE_TIME;
        b.buffer = &c.time;
        break;
      default:  // DECIMAL in the server's text, strings, BLOB, BIT, JSON, ENUM, SET
        c.kind = Kind::kBytes;
        if (c.bytes.size() < kMinTextBuffer) {
          c.bytes.resize(std::clamp<unsigned long>(f.length, kMinTextBuffer, kMaxFirstTextBuffer));
        }
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.bytes.data();
        b.buffer_length = c.bytes.size();
        break;
    }
  }
}

// A value longer than its column's buffer arrives cut off: grow the buffer, fetch the value
// again in full, and keep the larger buffer bound for the rows that follow.
base::Error MySqlConnection::fetchTruncated(MYSQL_STMT* stmt, unsigned int n) {
  bool grown = false;
  for (unsigned int k = 0; k < n; ++k) {
    OutColumn& c = columns_[k];
    if (c.kind != Kind::kBytes || c.is_null || c.length <= c.bytes.size()) continue;
    c.bytes.resize(c.length);
    MYSQL_BIND& b = result_binds_[k];
    b.buffer = c.bytes.data();
    b.buffer_length = c.bytes.size();
    if (mysql_stmt_fetch_column(stmt, &b, k, 0) != 0) return stmtError(stmt);
    grown = true;
  }
  // Rebinding replaces the library's per-column read positions, so it comes only after
  // every column of this row has been fetched again.
  if (grown && mysql_stmt_bind_result(stmt, result_binds_.data()) != 0) return stmtError(stmt);
  return {};
}

void MySqlConnection::appendCell(OutColumn& c) {
  std::string& out = row_text_;
  switch (c.kind) {
    case Kind::kSigned:
      AppendInt(out, c.i);
      return;
    case Kind::kUnsigned:
      AppendPadded(out, static_cast<unsigned long long>(c.i), 1);
      return;
    case Kind::kFloat:
      AppendFloat(out, c.f);
      return;
    case Kind::kDouble:
      AppendDouble(out, c.d);
      return;
    case Kind::kTime: {
      const MYSQL_TIME& t = c.time;
      if (t.neg) out.push_back('-');
      appendClockText(out, static_cast<unsigned long long>(t.day) * 24 + t.hour, t, c.decimals);
      return;
    }
    case Kind::kDate:
    case Kind::kDateTime: {
      const MYSQL_TIME& t = c.time;
      // A zero or partly zero date is no point in time: it keeps the server's text form.
      if (t.month == 0 || t.day == 0) {
        appendDateText(out, t);
        if (c.kind == Kind::kDateTime) {
          out.push_back(' ');
          appendClockText(out, t.hour, t, c.decimals);
        }
        return;
      }
      DateTime dt;
      dt.year = static_cast<int>(t.year);
      dt.month = static_cast<int>(t.month);
      dt.day = static_cast<int>(t.day);
      dt.hour = static_cast<int>(t.hour);
      dt.minute = static_cast<int>(t.minute);
      dt.second = static_cast<int>(t.second);
      dt.nanos = static_cast<int64_t>(t.second_part) * 1000;
      // The server's wall time is read as this process's local time.
      dt.offset_seconds = LocalOffsetSeconds(dt);
      AppendDateTime(out, dt);
      return;
    }
    case Kind::kBytes:
      return;  // the cell views the fetch buffer itself
  }
}

base::Error MySqlConnection::Query(std::string_view sql, std::span<const Value> args,
                                   RowSink& sink) {
  auto executed = execute(sql, args);
  if (!executed.ok()) return executed.error();
  MYSQL_STMT* stmt = executed.value().prepared->stmt.get();

  unsigned int n = mysql_stmt_field_count(stmt);
  if (n == 0) {  // a statement without a result set
    sink.Columns({});
    return {};
  }
  ResultPtr meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return failAndReset(stmt);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());

  // A statement prepared for this call remembers its columns as this run described them,
  // so that later runs are compared with a run rather than with what the prepare said.
  // After a table change the names come from a statement prepared anew. The rows on their
  // way are read first, into the client, to make way for preparing it; they are read with
  // the types the server sent along, so the statement does not run a second time. `ran`
  // keeps the statement that ran, and its rows, until they are read.
  Prepared* kept = executed.value().prepared;
  const MYSQL_FIELD* named = fields;
  std::optional<Prepared> ran;
  ResultPtr fresh_meta;
  if (!executed.value().reused) {
    kept->columns = shapesOf(fields, n);
  } else if (tableColumnsChanged(*kept, fields, n)) {
    if (mysql_stmt_store_result(stmt) != 0) return failAndReset(stmt);
    ran = statements_.Erase(sql);
    auto fresh = prepare(sql);
    if (!fresh.ok()) return fresh.error();
    kept = fresh.value();
    kept->columns = shapesOf(fields, n);
    fresh_meta.reset(mysql_stmt_result_metadata(kept->stmt.get()));
    // Unless the table changed yet again in between.
    if (fresh_meta && mysql_num_fields(fresh_meta.get()) == n) {
      named = mysql_fetch_fields(fresh_meta.get());
    }
  }
  if (names_.size() < n) names_.resize(n);
  for (unsigned int k = 0; k < n; ++k) names_[k].assign(named[k].name, named[k].name_length);
  sink.Columns(std::span<const std::string>(names_.data(), n));

  return fetchRows(stmt, fields, n, sink);
}

// Binds the result columns of an executed statement and hands its rows to the sink.
base::Error MySqlConnection::fetchRows(MYSQL_STMT* stmt, const MYSQL_FIELD* fields, unsigned int n,
                                       RowSink& sink) {
  bindResults(fields, n);
  if (mysql_stmt_bind_result(stmt, result_binds_.data()) != 0) return failAndReset(stmt);
  if (cells_.size() < n) cells_.resize(n);

  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return failAndReset(stmt);
    if (rc == MYSQL_DATA_TRUNCATED) {
      if (base::Error err = fetchTruncated(stmt, n)) {
        if (!broken_) mysql_stmt_reset(stmt);
        return err;
      }
    }
    // Texts are appended first and viewed afterwards, since appending may move the buffer.
    row_text_.clear();
    for (unsigned int k = 0; k < n; ++k) {
      OutColumn& c = columns_[k];
      c.text_start = row_text_.size();
      if (!c.is_null) appendCell(c);
    }
    for (unsigned int k = 0; k < n; ++k) {
      OutColumn& c = columns_[k];
      Cell& cell = cells_[k];
      cell.null = c.is_null != 0;
      cell.integer = c.kind == Kind::kSigned || c.kind == Kind::kUnsigned;
      if (cell.null) {
        cell.text = {};
      } else if (c.kind == Kind::kBytes) {
        cell.text = std::string_view(c.bytes.data(), c.length);
      } else {
        size_t end = k + 1 < n ? columns_[k + 1].text_start : row_text_.size();
        cell.text = std::string_view(row_text_).substr(c.text_start, end - c.text_start);
      }
    }
    sink.Row(std::span<const Cell>(cells_.data(), n));
  }
  mysql_stmt_free_result(stmt);
  return {};
}

// The START TRANSACTION is sent as text, since the prepared-statement protocol does not
// take it. The rollback also ends a read that failed half-way.
base::Error MySqlConnection::QueryReadOnly(std::string_view sql, RowSink& sink) {
  ran_clients_statement_ = true;
  if (auto err = command("START TRANSACTION READ ONLY")) return err;
  base::Error err = runOnce(sql, sink);
  base::Error ended = command("ROLLBACK");
  // Left in the transaction, the connection would run every later statement inside it.
  if (ended) broken_ = true;
  return err ? err : ended;
}

// Prepares the statement for this run alone; it is closed on the way out.
base::Error MySqlConnection::runOnce(std::string_view sql, RowSink& sink) {
  StmtPtr stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) return base::Error(mysql_error(mysql_.get()));
  MYSQL_STMT* s = stmt.get();
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return stmtError(s);
  if (unsigned long markers = mysql_stmt_param_count(s); markers != 0) {
    std::string message = "statement has ";
    message.append(std::to_string(markers)).append(" parameter markers but no arguments");
    return base::Error(std::move(message));
  }
  if (mysql_stmt_execute(s) != 0) return stmtError(s);
  unsigned int n = mysql_stmt_field_count(s);
  if (n == 0) {
    sink.Columns({});
    return {};
  }
  ResultPtr meta(mysql_stmt_result_metadata(s));
  if (!meta) return stmtError(s);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  if (names_.size() < n) names_.resize(n);
  for (unsigned int k = 0; k < n; ++k) names_[k].assign(fields[k].name, fields[k].name_length);
  sink.Columns(std::span<const std::string>(names_.data(), n));
  return fetchRows(s, fields, n, sink);
}

base::Error MySqlConnection::command(std::string_view sql) {
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) == 0) return {};
  if (isConnectionError(mysql_errno(mysql_.get()))) broken_ = true;
  return base::Error(mysql_error(mysql_.get()));
}

base::Result<ExecResult> MySqlConnection::Exec(std::string_view sql, std::span<const Value> args) {
  auto executed = execute(sql, args);
  if (!executed.ok()) return executed.error();
  MYSQL_STMT* stmt = executed.value().prepared->stmt.get();
  ExecResult result;
  result.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
  result.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
  // Rows of a statement that returned some are read and dropped, so the connection is
  // ready for the next one.
  if (mysql_stmt_field_count(stmt) > 0 && mysql_stmt_free_result(stmt) != 0) {
    return failAndReset(stmt);
  }
  return result;
}

base::Error MySqlConnection::Ping() {
  if (mysql_ping(mysql_.get()) == 0) return {};
  if (isConnectionError(mysql_errno(mysql_.get()))) broken_ = true;
  return base::Error(mysql_error(mysql_.get()));
}

bool MySqlConnection::Alive() {
  if (broken_) return false;
  my_socket fd = mysql_get_socket(mysql_.get());
  if (fd < 0) {
    broken_ = true;
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return true;  // nothing waiting (or no answer from poll: assume so)
  // The server sends nothing to an idle connection except the error packet and end of
  // stream with which it closes it (KILL, wait_timeout, shutdown), so anything readable
  // means the connection is over; there is no input worth reading.
  broken_ = true;
  return false;
}

}  // namespace

base::Result<ConnectionPtr> OpenMySql(const ConnectionSettings& settings) {
  // The port is checked before anything else happens; its text may appear in the error,
  // the other fields never do.
  unsigned int port = 0;
  const std::string& p = settings.port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) {
    return base::Error("MySQL port \"" + p + "\" is not a number from 1 to 65535");
  }

  // mysql_init would initialise the library on first use, but not safely from several
  // threads at once.
  static std::once_flag library_once;
  static bool library_ok = false;
  std::call_once(library_once, [] { library_ok = mysql_library_init(0, nullptr, nullptr) == 0; });
  if (!library_ok) return base::Error("the MariaDB client library failed to initialise");

  MysqlPtr mysql(mysql_init(nullptr));
  if (!mysql) return base::Error("mysql_init: out of memory");
  MYSQL* m = mysql.get();
  unsigned int timeout = static_cast<unsigned int>(std::max(settings.connect_timeout_seconds, 1));
  unsigned int protocol = MYSQL_PROTOCOL_TCP;  // also for "localhost", which would mean the socket
  my_bool report_truncation = 1;
  // A silent reconnect would lose the prepared statements and hide the failure from the
  // pool, which replaces a broken connection itself.
  my_bool reconnect = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &report_truncation);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");

  // Each field goes to the library as it is: nothing in it is parsed or quoted.
  const std::string& name = settings.name;
  if (!mysql_real_connect(m, settings.server.c_str(), settings.user.c_str(),
                          settings.password.c_str(), name.empty() ? nullptr : name.c_str(), port,
                          nullptr, CLIENT_FOUND_ROWS)) {
    return base::Error(mysql_error(m));
  }
  if (mysql_autocommit(m, 1) != 0) return base::Error(mysql_error(m));
  if (int seconds = settings.statement_timeout_seconds; seconds > 0) {
    // A bound on the statement's running time (MariaDB's max_statement_time in seconds,
    // MySQL's max_execution_time in milliseconds, which covers SELECT only) and on its waits
    // for table and row locks.
    const bool mariadb =
        std::string_view(mysql_get_server_info(m)).find("MariaDB") != std::string_view::npos;
    std::string n = std::to_string(seconds);
    std::string set = mariadb ? "SET SESSION max_statement_time = " + n
                              : "SET SESSION max_execution_time = " + n + "000";
    set.append(", lock_wait_timeout = ").append(n);
    set.append(", innodb_lock_wait_timeout = ").append(n);
    if (mysql_real_query(m, set.data(), set.size()) != 0) return base::Error(mysql_error(m));
  }
  return ConnectionPtr(std::make_unique<MySqlConnection>(std::move(mysql)));
}

}  // namespace db

#include "db/backends/odbc_connection.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "db/record_text.h"
#include "db/statement_cache.h"

namespace db {
namespace {

// The bytes read by one SQLGetData call for a long value.
constexpr SQLLEN kPiece = 8192;

// unixODBC keeps state of its own, unguarded, while it loads a driver and opens or closes a
// connection (ThreadSanitizer sees two connects race in libodbc), so environments and
// connections are made and freed one at a time across the process. Statements on open
// connections do not take it. Each wait is bounded by the login time-out of the connect
// ahead of it.
std::mutex& driverManagerMutex() {
  static std::mutex mu;
  return mu;
}

template <SQLSMALLINT kType>
struct HandleFree {
  void operator()(SQLHANDLE handle) const {
    if constexpr (kType == SQL_HANDLE_ENV) {
      std::lock_guard lock(driverManagerMutex());
      SQLFreeHandle(kType, handle);
    } else {
      SQLFreeHandle(kType, handle);
    }
  }
};
struct ConnectionFree {
  void operator()(SQLHDBC dbc) const {
    std::lock_guard lock(driverManagerMutex());
    // Fails harmlessly on a connection that never opened. A transaction still open keeps
    // the connection from closing, so it is rolled back first.
    if (!SQL_SUCCEEDED(SQLDisconnect(dbc))) {
      SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
      SQLDisconnect(dbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
};
using EnvPtr = std::unique_ptr<std::remove_pointer_t<SQLHENV>, HandleFree<SQL_HANDLE_ENV>>;
using DbcPtr = std::unique_ptr<std::remove_pointer_t<SQLHDBC>, ConnectionFree>;
using StmtPtr = std::unique_ptr<std::remove_pointer_t<SQLHSTMT>, HandleFree<SQL_HANDLE_STMT>>;

bool ok(SQLRETURN rc) {
  return SQL_SUCCEEDED(rc);
}

// The diagnostics of a handle: the SQLSTATE of the first record and every record's
// message, on one line.
struct Diagnostic {
  std::string state;
  std::string text;
};

Diagnostic diagnose(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostic out;
  for (SQLSMALLINT record = 1; record <= 8; ++record) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(type, handle, record, state, &native, message,
                                 static_cast<SQLSMALLINT>(sizeof message), &length);
    if (!ok(rc)) break;
    if (out.state.empty()) out.state = reinterpret_cast<const char*>(state);
    std::string_view text(reinterpret_cast<const char*>(message),
                          std::min<size_t>(std::max<SQLSMALLINT>(length, 0), sizeof message - 1));
    if (!out.text.empty()) out.text.push_back(' ');
    for (char c : text) out.text.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  }
  if (out.text.empty()) out.text = "the ODBC driver reported a failure without a diagnostic";
  return out;
}

base::Error errorOf(const Diagnostic& d) {
  std::string text = d.text;
  if (!d.state.empty()) text.append(" (SQLSTATE ").append(d.state).append(")");
  return base::Error(std::move(text));
}

bool connectionLost(const Diagnostic& d) {
  return d.state.starts_with("08");
}

// ---- cells -----------------------------------------------------------------------------

enum class CellKind { kText, kInteger, kDecimal, kBit, kReal, kDouble, kDateTime, kBinary };

CellKind kindOf(SQLSMALLINT type, SQLSMALLINT digits) {
  switch (type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return CellKind::kInteger;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      // Oracle's NUMBER keys are decimals without a scale.
      return digits == 0 ? CellKind::kDecimal : CellKind::kText;
    case SQL_BIT:
      return CellKind::kBit;
    case SQL_REAL:
      return CellKind::kReal;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return CellKind::kDouble;
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATE:
    case SQL_TIMESTAMP:
      return CellKind::kDateTime;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return CellKind::kBinary;
    default:
      return CellKind::kText;
  }
}

// Decimal digits with an optional "-", short enough for a 64-bit integer.
bool isIntegerText(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- the connection --------------------------------------------------------------------

class OdbcConnection final : public Connection {
 public:
  OdbcConnection(OdbcFlavor flavor, EnvPtr env, DbcPtr dbc, int statement_timeout)
      : flavor_(flavor),
        env_(std::move(env)),
        dbc_(std::move(dbc)),
        statement_timeout_(statement_timeout) {}
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  base::Error Query(std::string_view sql, std::span<const Value> args, RowSink& sink) override;
  base::Error QueryReadOnly(std::string_view sql, RowSink& sink) override;
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) override;
  base::Result<std::optional<int64_t>> ExecReturningKey(std::string_view sql,
                                                        std::span<const Value> args) override;
  base::Error Ping() override;
  bool Alive() override;
  bool Broken() const override { return broken_; }
  bool Reusable() const override { return !ran_clients_statement_; }

 private:
  // Scratch space of one bound argument; its address is given to the driver.
  struct ArgSlot {
    SQLLEN indicator = 0;
    int64_t integer = 0;
    double real = 0;
    unsigned char bit = 0;
  };

  base::Error fail(SQLSMALLINT type, SQLHANDLE handle);
  base::Result<SQLHSTMT> newStatement(std::string_view text, StmtPtr& owner);
  base::Result<SQLHSTMT> prepare(std::string_view text);
  base::Error bind(SQLHSTMT stmt, std::span<const Value> args);
  base::Result<SQLHSTMT> run(std::string_view sql, std::span<const Value> args,
                             bool with_key = false);
  base::Error streamRows(SQLHSTMT stmt, RowSink& sink);
  base::Error readCell(SQLHSTMT stmt, SQLUSMALLINT column, CellKind kind, size_t& start,
                       size_t& length, bool& null);
  base::Error readPieces(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, bool& null);
  base::Error command(std::string_view sql);
  base::Error runReadOnly(std::string_view sql, RowSink& sink);

  const OdbcFlavor flavor_;
  // Declared in the order they are created, so that they are freed statements first,
  // then the connection, then its environment.
  EnvPtr env_;
  DbcPtr dbc_;
  StatementCache<StmtPtr> statements_;
  const int statement_timeout_;
  bool broken_ = false;
  bool ran_clients_statement_ = false;  // QueryReadOnly has run

  // Reused from statement to statement so that steady use allocates little.
  std::vector<ArgSlot> slots_;
  int64_t key_ = 0;
  SQLLEN key_indicator_ = 0;
  std::vector<std::string> names_;
  std::vector<CellKind> kinds_;
  std::vector<Cell> cells_;
  std::vector<std::pair<size_t, size_t>> spans_;  // in row_text_
  std::string row_text_;
  std::string piece_;
};

base::Error OdbcConnection::fail(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostic d = diagnose(type, handle);
  if (connectionLost(d)) broken_ = true;
  return errorOf(d);
}

base::Result<SQLHSTMT> OdbcConnection::newStatement(std::string_view text, StmtPtr& owner) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &stmt))) {
    return fail(SQL_HANDLE_DBC, dbc_.get());
  }
  owner.reset(stmt);
  if (statement_timeout_ > 0) {
    // A driver without the attribute answers with a warning or an error and runs the
    // statement unbounded; the server's own limits then apply.
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(statement_timeout_)), 0);
  }
  auto* chars = reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data()));
  if (!ok(SQLPrepare(stmt, chars, static_cast<SQLINTEGER>(text.size())))) {
    return fail(SQL_HANDLE_STMT, stmt);
  }
  return stmt;
}

base::Result<SQLHSTMT> OdbcConnection::prepare(std::string_view text) {
  if (StmtPtr* kept = statements_.Find(text)) return kept->get();
  StmtPtr owner;
  auto made = newStatement(text, owner);
  if (!made.ok()) return made.error();
  // A statement that gives up its place is freed here, with the entry it came back in.
  auto inserted = statements_.Insert(text, std::move(owner));
  return inserted.handle.get();
}

base::Error OdbcConnection::bind(SQLHSTMT stmt, std::span<const Value> args) {
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);
  // Sized before any address is taken, so that no slot moves while bound.
  slots_.assign(args.size(), ArgSlot{});
  // SQL Server's parameters are declared nvarchar, which the driver sends as UTF-16.
  const SQLSMALLINT text_type = flavor_ == OdbcFlavor::kSQLServer ? SQL_WVARCHAR : SQL_VARCHAR;
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& arg = args[i];
    ArgSlot& slot = slots_[i];
    const auto number = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc = SQL_SUCCESS;
    if (auto text = TextOf(arg)) {
      // The length travels with the text. FreeTDS sends every byte of it, a NUL included;
      // other drivers may end the value at a NUL although given its length (psqlODBC does),
      // so there such a value is refused rather than stored cut short.
      if (flavor_ != OdbcFlavor::kSQLServer && text->find('\0') != std::string_view::npos) {
        return base::Error("a text argument holds a NUL byte, which this driver cannot send");
      }
      slot.indicator = static_cast<SQLLEN>(text->size());
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, text_type,
                            std::max<SQLULEN>(text->size(), 1), 0, const_cast<char*>(text->data()),
                            slot.indicator, &slot.indicator);
    } else if (const auto* integer = std::get_if<int64_t>(&arg)) {
      slot.integer = *integer;
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                            &slot.integer, 0, &slot.indicator);
    } else if (const auto* real = std::get_if<double>(&arg)) {
      slot.real = *real;
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                            &slot.real, 0, &slot.indicator);
    } else if (const auto* flag = std::get_if<bool>(&arg)) {
      slot.bit = *flag ? 1 : 0;
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &slot.bit, 0,
                            &slot.indicator);
    } else {
      slot.indicator = SQL_NULL_DATA;
      rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, text_type, 1, 0, nullptr, 0,
                            &slot.indicator);
    }
    if (!ok(rc)) return fail(SQL_HANDLE_STMT, stmt);
  }
  return {};
}

base::Result<SQLHSTMT> OdbcConnection::run(std::string_view sql, std::span<const Value> args,
                                           bool with_key) {
  // SQL Server's batch names the kinds of its arguments, so it is kept per kind.
  std::string batch;
  std::string_view text = sql;
  if (flavor_ == OdbcFlavor::kSQLServer && !args.empty()) {
    batch = SqlServerBatch(sql, args);
    text = batch;
  }
  auto prepared = prepare(text);
  if (!prepared.ok()) return prepared.error();
  SQLHSTMT stmt = prepared.value();
  if (base::Error err = bind(stmt, args)) return err;
  if (with_key) {
    key_ = 0;
    key_indicator_ = 0;
    if (!ok(SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(args.size() + 1), SQL_PARAM_OUTPUT,
                             SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &key_, 0, &key_indicator_))) {
      return fail(SQL_HANDLE_STMT, stmt);
    }
  }
  SQLRETURN rc = SQLExecute(stmt);
  // SQL_NO_DATA: a change that matched no row.
  if (!ok(rc) && rc != SQL_NO_DATA) {
    base::Error err = fail(SQL_HANDLE_STMT, stmt);
    SQLFreeStmt(stmt, SQL_CLOSE);
    return err;
  }
  return stmt;
}

base::Error OdbcConnection::Query(std::string_view sql, std::span<const Value> args,
                                  RowSink& sink) {
  auto ran = run(sql, args);
  if (!ran.ok()) return ran.error();
  base::Error err = streamRows(ran.value(), sink);
  SQLFreeStmt(ran.value(), SQL_CLOSE);
  return err;
}

base::Result<ExecResult> OdbcConnection::Exec(std::string_view sql, std::span<const Value> args) {
  auto ran = run(sql, args);
  if (!ran.ok()) return ran.error();
  SQLLEN count = 0;
  SQLRETURN rc = SQLRowCount(ran.value(), &count);
  base::Error err = ok(rc) ? base::Error() : fail(SQL_HANDLE_STMT, ran.value());
  SQLFreeStmt(ran.value(), SQL_CLOSE);
  if (err) return err;
  ExecResult out;
  out.rows_affected = std::max<SQLLEN>(count, 0);
  return out;
}

base::Result<std::optional<int64_t>> OdbcConnection::ExecReturningKey(std::string_view sql,
                                                                      std::span<const Value> args) {
  auto ran = run(sql, args, true);
  if (!ran.ok()) return ran.error();
  // Output parameters are filled once every result of the statement has been read; a
  // failure among those results is the statement's.
  SQLRETURN more = SQL_SUCCESS;
  while (ok(more)) more = SQLMoreResults(ran.value());
  base::Error err = more == SQL_NO_DATA ? base::Error() : fail(SQL_HANDLE_STMT, ran.value());
  SQLFreeStmt(ran.value(), SQL_CLOSE);
  if (err) return err;
  if (key_indicator_ == SQL_NULL_DATA) return std::optional<int64_t>();
  return std::optional<int64_t>(key_);
}

base::Error OdbcConnection::streamRows(SQLHSTMT stmt, RowSink& sink) {
  SQLSMALLINT columns = 0;
  // A batch may first report the counts of statements without rows.
  for (;;) {
    if (!ok(SQLNumResultCols(stmt, &columns))) return fail(SQL_HANDLE_STMT, stmt);
    if (columns > 0) break;
    SQLRETURN more = SQLMoreResults(stmt);
    if (more == SQL_NO_DATA) break;
    if (!ok(more)) return fail(SQL_HANDLE_STMT, stmt);
  }
  const auto n = static_cast<size_t>(std::max<SQLSMALLINT>(columns, 0));
  names_.resize(n);
  kinds_.resize(n);
  cells_.resize(n);
  spans_.resize(n);
  for (size_t c = 0; c < n; ++c) {
    SQLCHAR name[256] = {};
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    const auto column = static_cast<SQLUSMALLINT>(c + 1);
    if (!ok(SQLDescribeCol(stmt, column, name, static_cast<SQLSMALLINT>(sizeof name), &name_length,
                           &type, &size, &digits, &nullable))) {
      return fail(SQL_HANDLE_STMT, stmt);
    }
    if (static_cast<size_t>(name_length) >= sizeof name) {
      std::vector<SQLCHAR> longer(static_cast<size_t>(name_length) + 1);
      if (!ok(SQLColAttribute(stmt, column, SQL_DESC_NAME, longer.data(),
                              static_cast<SQLSMALLINT>(longer.size()), &name_length, nullptr))) {
        return fail(SQL_HANDLE_STMT, stmt);
      }
      names_[c].assign(reinterpret_cast<const char*>(longer.data()),
                       std::min<size_t>(name_length, longer.size() - 1));
    } else {
      names_[c].assign(reinterpret_cast<const char*>(name), std::max<SQLSMALLINT>(name_length, 0));
    }
    kinds_[c] = kindOf(type, digits);
  }
  sink.Columns(std::span<const std::string>(names_.data(), n));
  if (n == 0) return {};

  for (;;) {
    SQLRETURN rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA) return {};
    if (!ok(rc)) return fail(SQL_HANDLE_STMT, stmt);
    row_text_.clear();
    for (size_t c = 0; c < n; ++c) {
      bool null = false;
      if (base::Error err = readCell(stmt, static_cast<SQLUSMALLINT>(c + 1), kinds_[c],
                                     spans_[c].first, spans_[c].second, null)) {
        return err;
      }
      cells_[c] = Cell{{}, null, false};
    }
    // The texts are viewed only once the row is complete, since appending may have moved
    // the buffer.
    for (size_t c = 0; c < n; ++c) {
      if (cells_[c].null) continue;
      std::string_view text = std::string_view(row_text_).substr(spans_[c].first, spans_[c].second);
      bool integer = kinds_[c] == CellKind::kInteger ||
                     (kinds_[c] == CellKind::kDecimal && isIntegerText(text));
      cells_[c] = Cell{text, false, integer};
    }
    sink.Row(std::span<const Cell>(cells_.data(), n));
  }
}

// Appends the cell's Record text to row_text_ and says where it lies.
base::Error OdbcConnection::readCell(SQLHSTMT stmt, SQLUSMALLINT column, CellKind kind,
                                     size_t& start, size_t& length, bool& null) {
  start = row_text_.size();
  length = 0;
  SQLLEN indicator = 0;
  switch (kind) {
    case CellKind::kReal:
    case CellKind::kDouble: {
      double value = 0;
      if (!ok(SQLGetData(stmt, column, SQL_C_DOUBLE, &value, 0, &indicator))) {
        return fail(SQL_HANDLE_STMT, stmt);
      }
      null = indicator == SQL_NULL_DATA;
      if (null) return {};
      if (kind == CellKind::kReal) {
        AppendFloat(row_text_, static_cast<float>(value));
      } else {
        AppendDouble(row_text_, value);
      }
      break;
    }
    case CellKind::kDateTime: {
      SQL_TIMESTAMP_STRUCT ts{};
      if (!ok(SQLGetData(stmt, column, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &indicator))) {
        return fail(SQL_HANDLE_STMT, stmt);
      }
      null = indicator == SQL_NULL_DATA;
      if (null) return {};
      DateTime t;
      t.year = ts.year;
      t.month = ts.month;
      t.day = ts.day;
      t.hour = ts.hour;
      t.minute = ts.minute;
      t.second = ts.second;
      t.nanos = static_cast<int64_t>(ts.fraction);
      t.offset_seconds = LocalOffsetSeconds(t);
      AppendDateTime(row_text_, t);
      break;
    }
    case CellKind::kBit: {
      if (base::Error err = readPieces(stmt, column, SQL_C_CHAR, null)) return err;
      if (null) return {};
      std::string_view text = std::string_view(row_text_).substr(start);
      if (text == "1" || text == "0") {
        const bool set = text == "1";
        row_text_.resize(start);
        row_text_.append(set ? "true" : "false");
      }
      break;
    }
    case CellKind::kBinary:
      if (base::Error err = readPieces(stmt, column, SQL_C_BINARY, null)) return err;
      break;
    case CellKind::kText:
    case CellKind::kInteger:
    case CellKind::kDecimal:
      if (base::Error err = readPieces(stmt, column, SQL_C_CHAR, null)) return err;
      break;
  }
  length = row_text_.size() - start;
  return {};
}

// Reads a value of any length by repeated SQLGetData calls, each handing over the next
// piece, and appends it to row_text_.
base::Error OdbcConnection::readPieces(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type,
                                       bool& null) {
  // Text pieces end in a NUL that the driver adds and that is not part of the value.
  const SQLLEN room = c_type == SQL_C_CHAR ? kPiece - 1 : kPiece;
  piece_.resize(static_cast<size_t>(kPiece));
  null = false;
  for (bool first = true;; first = false) {
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt, column, c_type, piece_.data(), kPiece, &indicator);
    if (rc == SQL_NO_DATA) {
      // The value ended exactly at the end of the previous piece (or is empty).
      return {};
    }
    if (!ok(rc)) return fail(SQL_HANDLE_STMT, stmt);
    if (indicator == SQL_NULL_DATA) {
      null = first;
      return {};
    }
    // More follows when the driver says so: a length beyond the room, or no total known.
    const bool more =
        rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > room);
    const SQLLEN got = more ? room : std::min(indicator, room);
    row_text_.append(piece_.data(), static_cast<size_t>(std::max<SQLLEN>(got, 0)));
    if (!more) return {};
  }
}

base::Error OdbcConnection::command(std::string_view sql) {
  StmtPtr owner;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &stmt))) {
    return fail(SQL_HANDLE_DBC, dbc_.get());
  }
  owner.reset(stmt);
  auto* chars = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data()));
  SQLRETURN rc = SQLExecDirect(stmt, chars, static_cast<SQLINTEGER>(sql.size()));
  if (!ok(rc) && rc != SQL_NO_DATA) return fail(SQL_HANDLE_STMT, stmt);
  return {};
}

base::Error OdbcConnection::QueryReadOnly(std::string_view sql, RowSink& sink) {
  ran_clients_statement_ = true;
  if (!ok(SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
    return fail(SQL_HANDLE_DBC, dbc_.get());
  }
  base::Error err;
  if (flavor_ == OdbcFlavor::kOracle) err = command("SET TRANSACTION READ ONLY");
  if (!err) err = runReadOnly(sql, sink);
  // Ending the transaction also ends what the statement began; a connection left inside
  // it would run every later statement there.
  const bool ended = ok(SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), SQL_ROLLBACK)) &&
                     ok(SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT,
                                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0));
  if (!ended) {
    base::Error end_err = fail(SQL_HANDLE_DBC, dbc_.get());
    broken_ = true;
    if (!err) err = end_err;
  }
  return err;
}

// Prepared for this run alone and freed on the way out.
base::Error OdbcConnection::runReadOnly(std::string_view sql, RowSink& sink) {
  if (sql.find('\0') != std::string_view::npos) return base::Error("statement text holds a NUL");
  StmtPtr owner;
  auto made = newStatement(sql, owner);
  if (!made.ok()) return made.error();
  SQLHSTMT stmt = made.value();
  SQLSMALLINT columns = 0;
  if (!ok(SQLNumResultCols(stmt, &columns))) return fail(SQL_HANDLE_STMT, stmt);
  if (columns <= 0) {
    return base::Error("the statement returns no rows, and only a statement that does may run");
  }
  SQLRETURN rc = SQLExecute(stmt);
  if (!ok(rc) && rc != SQL_NO_DATA) return fail(SQL_HANDLE_STMT, stmt);
  return streamRows(stmt, sink);
}

base::Error OdbcConnection::Ping() {
  return command(flavor_ == OdbcFlavor::kOracle ? "SELECT 1 FROM DUAL" : "SELECT 1");
}

bool OdbcConnection::Alive() {
  if (broken_) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  // A driver that cannot tell answers with an error; the next statement then tells.
  if (ok(SQLGetConnectAttr(dbc_.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
      dead == SQL_CD_TRUE) {
    broken_ = true;
  }
  return !broken_;
}

bool sameName(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

}  // namespace

base::Error MissingOdbcDriver(std::string_view driver) {
  std::string text = "the ODBC driver \"";
  text.append(driver).append(
      "\" is not installed (odbcinst -q -d lists the installed drivers); install it or name an "
      "installed one in db_odbc_driver");
  return base::Error(base::ErrorCode::kUnavailable, std::move(text));
}

bool OdbcDriverInstalled(std::string_view driver) {
  if (driver.find('/') != std::string_view::npos) return true;
  // Declared before the lock, so that the environment is freed once the lock is released;
  // its deleter takes the lock itself.
  EnvPtr env;
  std::lock_guard lock(driverManagerMutex());
  SQLHENV raw = SQL_NULL_HENV;
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &raw))) return false;
  env.reset(raw);
  SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[512];
  SQLCHAR attributes[2048];
  SQLSMALLINT name_length = 0, attributes_length = 0;
  for (SQLUSMALLINT direction = SQL_FETCH_FIRST;; direction = SQL_FETCH_NEXT) {
    SQLRETURN rc =
        SQLDrivers(env.get(), direction, name, static_cast<SQLSMALLINT>(sizeof name), &name_length,
                   attributes, static_cast<SQLSMALLINT>(sizeof attributes), &attributes_length);
    if (!ok(rc)) return false;
    if (sameName(reinterpret_cast<const char*>(name), driver)) return true;
  }
}

base::Result<ConnectionPtr> OpenOdbc(const OdbcTarget& target, const ConnectionSettings& settings) {
  // Declared before the lock, so that after a failure they are freed once the lock is
  // released; their deleters take it themselves.
  EnvPtr env;
  DbcPtr dbc;
  std::unique_lock lock(driverManagerMutex());
  SQLHENV raw_env = SQL_NULL_HENV;
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &raw_env))) {
    return base::Error("the ODBC driver manager could not make an environment");
  }
  env.reset(raw_env);
  if (!ok(SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION,
                        reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    return errorOf(diagnose(SQL_HANDLE_ENV, env.get()));
  }
  SQLHDBC raw_dbc = SQL_NULL_HDBC;
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, env.get(), &raw_dbc))) {
    return errorOf(diagnose(SQL_HANDLE_ENV, env.get()));
  }
  dbc.reset(raw_dbc);
  const auto timeout = static_cast<SQLULEN>(std::max(settings.connect_timeout_seconds, 1));
  SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0);

  const std::string& text = target.connection_string;
  auto* chars = reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data()));
  SQLRETURN rc = SQLDriverConnect(dbc.get(), nullptr, chars, static_cast<SQLSMALLINT>(text.size()),
                                  nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!ok(rc)) {
    Diagnostic d = diagnose(SQL_HANDLE_DBC, dbc.get());
    // IM002: the driver manager found no driver by that name.
    if (d.state == "IM002") return MissingOdbcDriver(target.driver);
    return errorOf(d);
  }
  // Not every driver bounds later requests; one that does not answers with an error.
  SQLSetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout),
                    0);
  return ConnectionPtr(std::make_unique<OdbcConnection>(
      target.flavor, std::move(env), std::move(dbc), settings.statement_timeout_seconds));
}

}  // namespace db

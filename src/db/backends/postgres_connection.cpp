#include "db/backends/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/placeholders.h"
#include "db/record_text.h"
#include "db/statement_cache.h"

namespace db {
namespace {

// How many times Alive() reads what an idle connection has received: the error that
// announces a closed session and the end of the stream may arrive in separate reads.
constexpr int kAliveReads = 4;

// The most arguments that the protocol carries with one statement.
constexpr size_t kMostArguments = 65535;

// Text arguments, summed over one statement, beyond which the connection is closed once
// returned rather than kept idle with libpq's output buffer grown to their size.
constexpr size_t kLargestKeptArguments = 1 << 20;

// Type OIDs of the built-in types that need converting; fixed in the server's catalogue.
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kBoolOid = 16;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

// libpq ends its messages with a newline, which the log adds by itself, and may spread a
// message over several lines (a hint after a tab, say); a log line holds one line, so the
// lines are joined with a blank.
std::string trimmed(const char* message) {
  std::string text;
  bool pending_blank = false;
  for (const char* p = message != nullptr ? message : ""; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t') {
      pending_blank = !text.empty();
      continue;
    }
    if (pending_blank && text.back() != ' ') text.push_back(' ');
    pending_blank = false;
    text.push_back(*p);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string resultError(PGconn* conn, const PGresult* result) {
  std::string text = result != nullptr ? trimmed(PQresultErrorMessage(result)) : "";
  return text.empty() ? trimmed(PQerrorMessage(conn)) : text;
}

// ---- cells -----------------------------------------------------------------------------

enum class CellKind { kText, kInteger, kBool, kFloat4, kFloat8, kDate, kTimestamp, kTimestampTz };

CellKind kindOf(Oid type) {
  switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      return CellKind::kInteger;
    case kBoolOid:
      return CellKind::kBool;
    case kFloat4Oid:
      return CellKind::kFloat4;
    case kFloat8Oid:
      return CellKind::kFloat8;
    case kDateOid:
      return CellKind::kDate;
    case kTimestampOid:
      return CellKind::kTimestamp;
    case kTimestampTzOid:
      return CellKind::kTimestampTz;
    default:
      return CellKind::kText;
  }
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool readChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Exactly `count` digits.
bool readNumber(std::string_view& s, size_t count, int& out) {
  if (s.size() < count) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!isDigit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(count);
  out = value;
  return true;
}

// "YYYY-MM-DD". A year of five digits or one followed by " BC" does not fit the Record
// form and makes the caller keep the server's text.
bool readDate(std::string_view& s, DateTime& t) {
  return readNumber(s, 4, t.year) && readChar(s, '-') && readNumber(s, 2, t.month) &&
         readChar(s, '-') && readNumber(s, 2, t.day);
}

// "HH:MM:SS" and an optional fraction of up to six digits (more are read, not kept).
bool readTime(std::string_view& s, DateTime& t) {
  if (!(readNumber(s, 2, t.hour) && readChar(s, ':') && readNumber(s, 2, t.minute) &&
        readChar(s, ':') && readNumber(s, 2, t.second))) {
    return false;
  }
  if (!readChar(s, '.')) return true;
  int digits = 0;
  int64_t nanos = 0;
  for (; !s.empty() && isDigit(s.front()); s.remove_prefix(1)) {
    if (digits == 9) continue;
    nanos = nanos * 10 + (s.front() - '0');
    ++digits;
  }
  if (digits == 0) return false;
  for (; digits < 9; ++digits) nanos *= 10;
  t.nanos = nanos;
  return true;
}

// "+HH", "+HH:MM" or "+HH:MM:SS", east of UTC: the ISO output of a timestamptz.
bool readOffset(std::string_view& s, int& seconds) {
  int sign = 0;
  if (readChar(s, '+')) {
    sign = 1;
  } else if (readChar(s, '-')) {
    sign = -1;
  } else {
    return false;
  }
  int hours = 0, minutes = 0, secs = 0;
  if (!readNumber(s, 2, hours)) return false;
  if (readChar(s, ':') && !readNumber(s, 2, minutes)) return false;
  if (readChar(s, ':') && !readNumber(s, 2, secs)) return false;
  seconds = sign * (hours * 3600 + minutes * 60 + secs);
  return true;
}

// Reads a date, timestamp or timestamptz as the session prints it with DateStyle ISO.
// False for anything else (infinity, BC, years past 9999).
bool readDateTime(std::string_view s, CellKind kind, DateTime& t) {
  t = DateTime{};
  if (!readDate(s, t)) return false;
  if (kind != CellKind::kDate) {
    if (!readChar(s, ' ') || !readTime(s, t)) return false;
    if (kind == CellKind::kTimestampTz && !readOffset(s, t.offset_seconds)) return false;
  }
  return s.empty();
}

bool appendFloat(std::string& out, std::string_view text) {
  float value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  AppendFloat(out, value);
  return true;
}

// Appends the Record form of a cell whose type needs converting. False when the server's
// text has a form this does not know; the caller then passes that text on unchanged.
bool appendConverted(std::string& out, CellKind kind, std::string_view text) {
  switch (kind) {
    case CellKind::kBool:
      if (text == "t") {
        out.append("true");
      } else if (text == "f") {
        out.append("false");
      } else {
        return false;
      }
      return true;
    case CellKind::kFloat4:
      return appendFloat(out, text);
    case CellKind::kFloat8:
      return AppendDoubleText(out, text);
    case CellKind::kDate:
    case CellKind::kTimestamp:
    case CellKind::kTimestampTz: {
      DateTime t;
      if (!readDateTime(text, kind, t)) return false;
      AppendDateTime(out, t);
      return true;
    }
    case CellKind::kText:
    case CellKind::kInteger:
      break;
  }
  return false;
}

// ---- the connection --------------------------------------------------------------------

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(ConnHandle conn) : conn_(std::move(conn)) {
    PQsetNoticeReceiver(conn_.get(), &PostgresConnection::onNotice, this);
  }
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  base::Error Query(std::string_view sql, std::span<const Value> args, RowSink& sink) override;
  PairErrors QueryPair(QueryStep first, QueryStep second,
                       const std::function<bool()>& skip_second) override;
  base::Error QueryReadOnly(std::string_view sql, RowSink& sink) override;
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) override;
  base::Error Ping() override;
  bool Alive() override;
  bool Broken() const override {
    return server_closed_ || left_in_transaction_ || left_in_pipeline_ ||
           PQstatus(conn_.get()) == CONNECTION_BAD;
  }
  // libpq grows its output buffer to the largest statement sent and never shrinks it.
  bool Reusable() const override { return !grown_ && !ran_clients_statement_; }

 private:
  struct Prepared {
    const std::string* name;  // valid until the next statement is prepared
    bool reused;
  };

  // Notices arrive here instead of on standard error. An error that reaches an idle
  // connection is the server's last word before it closes the session (a terminated
  // backend, a shutdown), and arrives as a notice too.
  static void onNotice(void* self, const PGresult* notice);

  base::Result<Prepared> prepare(std::string_view sql);
  void forget(std::string_view sql);
  void deallocate(const std::string& name);
  base::Error bind(std::span<const Value> args);
  base::Result<ResultHandle> run(std::string_view sql, std::span<const Value> args);
  bool send(const std::string& name, std::span<const Value> args);
  ResultHandle pipelined();
  base::Error runOnce(std::string_view sql, RowSink& sink);
  base::Error command(const char* sql);
  void streamRows(const PGresult* result, RowSink& sink);
  void drainNotifications();

  ConnHandle conn_;
  bool server_closed_ = false;
  // A transaction could not be ended; every later statement would run inside it.
  bool left_in_transaction_ = false;
  // A pipeline's results could not all be read, or its mode not left.
  bool left_in_pipeline_ = false;

  // The server-side names ("s1", "s2", ...) of the statements prepared, keyed by the text
  // the caller wrote, with "?" markers. A name that leaves the cache is deallocated on the
  // server; the session's end drops the rest.
  StatementCache<std::string> statements_;
  uint64_t statements_made_ = 0;

  // Scratch space kept between statements so that steady use allocates little.
  std::vector<std::string> arg_text_;
  bool grown_ = false;                  // a statement's text arguments passed kLargestKeptArguments
  bool ran_clients_statement_ = false;  // QueryReadOnly has run
  std::vector<const char*> arg_values_;
  std::vector<std::string> names_;
  std::vector<CellKind> kinds_;
  std::vector<Cell> cells_;
  std::vector<std::pair<size_t, size_t>> converted_;  // in row_text_; npos: not converted
  std::string row_text_;
};

void PostgresConnection::onNotice(void* self, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr &&
      (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<PostgresConnection*>(self)->server_closed_ = true;
  }
}

base::Result<PostgresConnection::Prepared> PostgresConnection::prepare(std::string_view sql) {
  if (const std::string* name = statements_.Find(sql)) return Prepared{name, true};

  // Appended rather than "s" + to_string(...), which g++ 12 misreads at -O3 (-Wrestrict).
  std::string name = "s";
  name.append(std::to_string(++statements_made_));
  // The text goes to libpq as a C string, so it is copied even without markers to number.
  std::string text = ReplacePlaceholders(Dialect::kPostgreSQL, sql);
  // Parameter types are left to the server, which infers them from the statement.
  ResultHandle result(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr));
  if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return base::Error(resultError(conn_.get(), result.get()));
  }

  auto inserted = statements_.Insert(sql, std::move(name));
  if (inserted.dropped) deallocate(*inserted.dropped);
  return Prepared{&inserted.handle, false};
}

void PostgresConnection::forget(std::string_view sql) {
  if (auto name = statements_.Erase(sql)) deallocate(*name);
}

void PostgresConnection::deallocate(const std::string& name) {
  // The name is one this connection made up, never a value from a request. A failure
  // leaves the statement on the server until the session ends; a lost connection shows
  // in Broken().
  ResultHandle result(PQexec(conn_.get(), ("DEALLOCATE " + name).c_str()));
}

base::Error PostgresConnection::bind(std::span<const Value> args) {
  arg_text_.resize(args.size());
  arg_values_.resize(args.size());
  size_t text_bytes = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& arg = args[i];
    std::string& scratch = arg_text_[i];
    if (std::holds_alternative<std::nullptr_t>(arg)) {
      arg_values_[i] = nullptr;
    } else if (auto text = TextOf(arg)) {
      text_bytes += text->size();
      if (text_bytes > kLargestKeptArguments) grown_ = true;
      // Parameters travel in libpq's text format, which ends each value at its first NUL,
      // and PostgreSQL text cannot hold a NUL at all. Such a value is refused whole, with
      // the server's own words for it, rather than silently cut short.
      if (text->find('\0') != std::string_view::npos) {
        return base::Error("invalid byte sequence for encoding \"UTF8\": 0x00");
      }
      arg_values_[i] = text->data();  // followed by a NUL, as every text argument is
    } else if (const auto* number = std::get_if<int64_t>(&arg)) {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *number);
      scratch.assign(buf, end);
      arg_values_[i] = scratch.c_str();
    } else if (const auto* real = std::get_if<double>(&arg)) {
      // Shortest round-trip digits in plain notation: a whole number such as 1000000
      // then also reads as an integer where the server inferred an integer parameter.
      char buf[400];  // the longest plain form of a double, 5e-324, needs 327
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *real, std::chars_format::fixed);
      scratch.assign(buf, end);
      arg_values_[i] = scratch.c_str();
    } else {
      arg_values_[i] = std::get<bool>(arg) ? "true" : "false";
    }
  }
  return {};
}

base::Result<ResultHandle> PostgresConnection::run(std::string_view sql,
                                                   std::span<const Value> args) {
  if (base::Error err = bind(args)) return err;
  for (;;) {
    auto prepared = prepare(sql);
    if (!prepared.ok()) return prepared.error();
    ResultHandle result(PQexecPrepared(conn_.get(), prepared.value().name->c_str(),
                                       static_cast<int>(args.size()), arg_values_.data(), nullptr,
                                       nullptr, 0));
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;

    // A table changed under a kept statement so that its columns differ ("cached plan
    // must not change result type"). The server refuses that before running anything, so
    // the text is prepared afresh and run once more; any other refusal of this class
    // comes from a statement that was rolled back, and simply comes again.
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (prepared.value().reused && state != nullptr && std::strcmp(state, "0A000") == 0) {
      forget(sql);
      continue;
    }
    return base::Error(resultError(conn_.get(), result.get()));
  }
}

base::Error PostgresConnection::Query(std::string_view sql, std::span<const Value> args,
                                      RowSink& sink) {
  auto ran = run(sql, args);
  if (!ran.ok()) return ran.error();
  streamRows(ran.value().get(), sink);
  return {};
}

// Both statements go out in one pipeline, with one sync after them: one round trip once
// both are prepared. A failure of the first makes the server skip the second. Whatever
// cannot take this way (a statement to prepare again after a table change, arguments the
// text format cannot carry, more arguments than the protocol does) runs as two calls of
// Query, which deal with it.
PairErrors PostgresConnection::QueryPair(QueryStep first, QueryStep second,
                                         const std::function<bool()>& skip_second) {
  auto sequential = [&] { return Connection::QueryPair(first, second, skip_second); };
  if (first.args.size() > kMostArguments || second.args.size() > kMostArguments) {
    return sequential();
  }
  // Prepared one after the other; the first name is looked up again, since preparing the
  // second may move it.
  if (auto p = prepare(first.sql); !p.ok()) return {p.error(), {}};
  if (auto p = prepare(second.sql); !p.ok()) return sequential();
  const std::string* first_name = statements_.Find(first.sql);
  const std::string* second_name = statements_.Find(second.sql);
  if (first_name == nullptr || second_name == nullptr || bind(second.args) || bind(first.args)) {
    return sequential();
  }
  if (PQenterPipelineMode(conn_.get()) == 0) return sequential();
  if (!send(*first_name, first.args) || !send(*second_name, second.args) ||
      PQpipelineSync(conn_.get()) != 1) {
    // Without the sync the server holds back what it has answered, so nothing is read;
    // the connection is given up, and its end ends whatever the server began.
    left_in_pipeline_ = true;
    return {base::Error(trimmed(PQerrorMessage(conn_.get()))), {}};
  }
  ResultHandle first_result = pipelined();
  ResultHandle second_result = pipelined();
  ResultHandle sync(PQgetResult(conn_.get()));
  if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
      PQexitPipelineMode(conn_.get()) == 0) {
    left_in_pipeline_ = true;
  }

  auto failure = [&](const ResultHandle& result) -> std::optional<base::Error> {
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return std::nullopt;
    return base::Error(resultError(conn_.get(), result.get()));
  };
  // The refusal of a kept statement whose table changed ("cached plan must not change
  // result type"), which Query answers by preparing it again.
  auto stale = [&](const ResultHandle& result) {
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    return !left_in_pipeline_ && state != nullptr && std::strcmp(state, "0A000") == 0;
  };

  PairErrors out;
  if (auto err = failure(first_result)) {
    if (!stale(first_result)) return {std::move(*err), {}};
    forget(first.sql);
    return sequential();
  }
  streamRows(first_result.get(), first.sink);
  if (skip_second()) return out;
  if (auto err = failure(second_result)) {
    if (!stale(second_result)) return {{}, std::move(*err)};
    forget(second.sql);
    return {{}, Query(second.sql, second.args, second.sink)};
  }
  streamRows(second_result.get(), second.sink);
  return out;
}

// Queues a kept statement with the bound arguments in the pipeline.
bool PostgresConnection::send(const std::string& name, std::span<const Value> args) {
  if (bind(args)) return false;
  return PQsendQueryPrepared(conn_.get(), name.c_str(), static_cast<int>(args.size()),
                             arg_values_.data(), nullptr, nullptr, 0) == 1;
}

// The next statement's result in the pipeline, and the null that ends it; null when none
// came.
ResultHandle PostgresConnection::pipelined() {
  ResultHandle result(PQgetResult(conn_.get()));
  if (result) ResultHandle end(PQgetResult(conn_.get()));
  return result;
}

// Three round trips: the transaction, the statement, the rollback. The rollback also
// undoes what the statement set for the session (set_config with is_local false).
base::Error PostgresConnection::QueryReadOnly(std::string_view sql, RowSink& sink) {
  ran_clients_statement_ = true;
  if (auto err = command("START TRANSACTION READ ONLY")) return err;
  base::Error err = runOnce(sql, sink);
  base::Error ended = command("ROLLBACK");
  if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) left_in_transaction_ = true;
  return err ? err : ended;
}

// The unnamed statement of the extended protocol: prepared for this run alone, and
// refused by the server when the text holds more than one statement.
base::Error PostgresConnection::runOnce(std::string_view sql, RowSink& sink) {
  // libpq takes the text as a C string, which would end it early at a NUL.
  if (sql.find('\0') != std::string_view::npos) return base::Error("statement text holds a NUL");
  std::string text = ReplacePlaceholders(Dialect::kPostgreSQL, sql, StatementSource::kRaw);
  ResultHandle result(
      PQexecParams(conn_.get(), text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
  ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return base::Error(resultError(conn_.get(), result.get()));
  }
  streamRows(result.get(), sink);
  return {};
}

// A fixed command of this connection's own, without arguments or rows.
base::Error PostgresConnection::command(const char* sql) {
  ResultHandle result(PQexec(conn_.get(), sql));
  if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK) return {};
  return base::Error(resultError(conn_.get(), result.get()));
}

void PostgresConnection::streamRows(const PGresult* result, RowSink& sink) {
  const int columns = PQnfields(result);
  names_.resize(columns);
  kinds_.resize(columns);
  cells_.resize(columns);
  converted_.resize(columns);
  for (int c = 0; c < columns; ++c) {
    names_[c] = PQfname(result, c);
    kinds_[c] = kindOf(PQftype(result, c));
  }
  sink.Columns(names_);

  const int rows = PQntuples(result);
  for (int r = 0; r < rows; ++r) {
    row_text_.clear();
    for (int c = 0; c < columns; ++c) {
      converted_[c].first = std::string::npos;
      // A null reads as an empty value: only an empty one needs the second look.
      const int length = PQgetlength(result, r, c);
      if (length == 0 && PQgetisnull(result, r, c)) {
        cells_[c] = Cell{{}, true};
        continue;
      }
      std::string_view text(PQgetvalue(result, r, c), static_cast<size_t>(length));
      cells_[c] = Cell{text, false, kinds_[c] == CellKind::kInteger};
      if (kinds_[c] == CellKind::kText || kinds_[c] == CellKind::kInteger) continue;
      const size_t start = row_text_.size();
      if (appendConverted(row_text_, kinds_[c], text)) {
        converted_[c] = {start, row_text_.size() - start};
      }
    }
    // Converted texts are viewed only once the row is complete, since appending may
    // have moved the buffer.
    for (int c = 0; c < columns; ++c) {
      const auto [start, length] = converted_[c];
      if (start != std::string::npos) {
        cells_[c].text = std::string_view(row_text_).substr(start, length);
      }
    }
    sink.Row(cells_);
  }
}

base::Result<ExecResult> PostgresConnection::Exec(std::string_view sql,
                                                  std::span<const Value> args) {
  auto ran = run(sql, args);
  if (!ran.ok()) return ran.error();
  // Empty for commands that report no count.
  const char* count = PQcmdTuples(ran.value().get());
  ExecResult out;
  std::from_chars(count, count + std::strlen(count), out.rows_affected);
  return out;
}

base::Error PostgresConnection::Ping() {
  ResultHandle result(PQexec(conn_.get(), ""));
  if (result && PQresultStatus(result.get()) == PGRES_EMPTY_QUERY) return {};
  return base::Error(resultError(conn_.get(), result.get()));
}

void PostgresConnection::drainNotifications() {
  // Also makes libpq parse what was read, which is when a closing error comes to light.
  while (PGnotify* notification = PQnotifies(conn_.get())) PQfreemem(notification);
}

bool PostgresConnection::Alive() {
  // What libpq read along with the last reply is looked at first.
  drainNotifications();
  if (Broken()) return false;
  const int fd = PQsocket(conn_.get());
  if (fd < 0) return false;
  // An idle session receives nothing unless the server is about to close it (or sends a
  // notification); reading it lets libpq see the error and then the end of the stream.
  for (int read = 0; read < kAliveReads; ++read) {
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == EINTR;
    if (!PQconsumeInput(conn_.get())) return false;
    drainNotifications();
    if (Broken()) return false;
  }
  return !Broken();
}

}  // namespace

base::Result<ConnectionPtr> OpenPostgres(const ConnectionSettings& settings) {
  // Each field goes to libpq as the value of its own keyword, so blanks, quotes and
  // backslashes in it need no escaping, and the database name is never read as a
  // connection string or URI of its own (expand_dbname 0). libpq takes an empty value as
  // not given and falls back to its defaults for it.
  const std::string timeout = std::to_string(std::max(settings.connect_timeout_seconds, 1));
  // statement_timeout counts from when the server receives a statement and covers its
  // waits for locks; a blank value leaves the server's default.
  std::string options;
  if (settings.statement_timeout_seconds > 0) {
    options = "-c statement_timeout=";
    options.append(std::to_string(settings.statement_timeout_seconds)).append("s");
  }
  const char* const keywords[] = {
      "host",    "port", "user", "password", "dbname", "sslmode", "connect_timeout",
      "options", nullptr};
  const char* const values[] = {
      settings.server.c_str(),   settings.port.c_str(), settings.user.c_str(),
      settings.password.c_str(), settings.name.c_str(), "disable",
      timeout.c_str(),           options.c_str(),       nullptr};
  ConnHandle conn(PQconnectdbParams(keywords, values, 0));
  if (!conn) return base::Error("out of memory opening a PostgreSQL connection");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return base::Error(trimmed(PQerrorMessage(conn.get())));
  }

  // Timestamps are read back in the ISO layout, and texts are UTF-8 like every reply.
  ResultHandle result(PQexec(conn.get(), "SET DateStyle = ISO, YMD; SET client_encoding = UTF8"));
  if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return base::Error(resultError(conn.get(), result.get()));
  }
  return ConnectionPtr(std::make_unique<PostgresConnection>(std::move(conn)));
}

}  // namespace db

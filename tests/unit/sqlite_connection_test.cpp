// The SQLite backend against real database files and in-memory databases: opening,
// the text form of each kind of value, binding, the statement cache, errors, and the
// writers' turn that the connections of one pool share.

#include "db/backends/sqlite_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using Cells = std::vector<std::optional<std::string>>;  // nullopt for a null cell

// Copies what the connection streams, since the cells' memory is the backend's.
class RecordingSink : public db::RowSink {
 public:
  void Columns(std::span<const std::string> got) override {
    ++columns_calls;
    names.assign(got.begin(), got.end());
  }
  void Row(std::span<const db::Cell> cells) override {
    Cells row;
    for (const db::Cell& c : cells) {
      row.push_back(c.null ? std::nullopt : std::optional<std::string>(std::string(c.text)));
    }
    rows.push_back(std::move(row));
  }

  int columns_calls = 0;
  std::vector<std::string> names;
  std::vector<Cells> rows;
};

db::ConnectionPtr OpenOrFail(const std::string& source) {
  auto opened = db::OpenSqlite(source);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().detail());
  return opened.ok() ? std::move(opened).value() : nullptr;
}

// Runs a query that must succeed and returns what the sink received.
RecordingSink QueryOrFail(db::Connection& conn, std::string_view sql,
                          std::vector<db::Value> args = {}) {
  RecordingSink sink;
  base::Error error = conn.Query(sql, args, sink);
  EXPECT_FALSE(error) << sql << ": " << error.detail();
  return sink;
}

void ExecOrFail(db::Connection& conn, std::string_view sql, std::vector<db::Value> args = {}) {
  auto result = conn.Exec(sql, args);
  EXPECT_TRUE(result.ok()) << sql << ": " << (result.ok() ? "" : result.error().detail());
}

// Opens `count` connections to `source` with `options`, those sharing writers among them,
// into `conns`; fails the test when one does not open. Called in ASSERT_NO_FATAL_FAILURE.
void OpenConnections(const std::string& source, const db::SqliteOptions& options, int count,
                     std::vector<db::ConnectionPtr>& conns) {
  for (int i = 0; i < count; ++i) {
    auto opened = db::OpenSqlite(source, options);
    ASSERT_TRUE(opened.ok()) << opened.error().detail();
    conns.push_back(std::move(opened).value());
  }
}

// The number of statements the connection holds prepared whose text is `sql`, or all of
// them when `sql` is empty, as SQLite itself lists them.
int64_t PreparedCount(db::Connection& conn, const std::string& sql = "") {
  RecordingSink sink =
      sql.empty() ? QueryOrFail(conn, "SELECT count(*) FROM sqlite_stmt")
                  : QueryOrFail(conn, "SELECT count(*) FROM sqlite_stmt WHERE sql = ?", {sql});
  if (sink.rows.size() != 1 || !sink.rows[0][0]) return -1;
  return std::stoll(*sink.rows[0][0]);
}

// ---- Opening ----

TEST(SqliteOpenTest, CreatesMissingFile) {
  struct Case {
    std::string name;
    std::string source_prefix;  // put before the file's path
    std::string source_suffix;
    std::string journal;  // a plain path is made a write-ahead log database; a URI stays empty
  };
  const Case cases[] = {
      {"plain path", "", "", "wal"},
      {"file URI", "file:", "", "delete"},
      {"file URI with options", "file:", "?mode=rwc&cache=private", "delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    std::filesystem::path file = dir.path() / "new.db";
    ASSERT_FALSE(std::filesystem::exists(file));

    db::ConnectionPtr conn = OpenOrFail(c.source_prefix + file.string() + c.source_suffix);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(QueryOrFail(*conn, "PRAGMA journal_mode").rows, std::vector<Cells>{{c.journal}});
    EXPECT_FALSE(conn->Ping());
    EXPECT_TRUE(conn->Alive());
    EXPECT_FALSE(conn->Broken());
  }
}

TEST(SqliteOpenTest, NewFilesUseWriteAheadLoggingAndEveryConnectionItsSynchronousLevel) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "wal.db").string();
  const std::string kept = (dir.path() / "kept.db").string();
  {
    // A file that exists already keeps its journal mode.
    db::ConnectionPtr first = OpenOrFail(kept);
    ASSERT_NE(first, nullptr);
    ExecOrFail(*first, "PRAGMA journal_mode = DELETE");
  }
  struct {
    std::string source, synchronous, journal, level;
  } cases[] = {
      {path, "FULL", "wal", "2"},  // created here
      {path, "NORMAL", "wal", "1"},   {kept, "OFF", "delete", "0"},
      {kept, "EXTRA", "delete", "3"}, {":memory:", "FULL", "memory", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.synchronous);
    auto opened = db::OpenSqlite(
        c.source,
        {.writers = nullptr, .statement_timeout_seconds = 0, .synchronous = c.synchronous});
    ASSERT_TRUE(opened.ok()) << opened.error().detail();
    db::Connection& conn = *opened.value();
    EXPECT_EQ(QueryOrFail(conn, "PRAGMA journal_mode").rows, std::vector<Cells>{{c.journal}});
    EXPECT_EQ(QueryOrFail(conn, "PRAGMA synchronous").rows, std::vector<Cells>{{c.level}});
  }
  auto refused = db::OpenSqlite(
      path,
      {.writers = nullptr, .statement_timeout_seconds = 0, .synchronous = "full; DROP TABLE x"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().detail().find("is not a synchronous level of SQLite"),
            std::string::npos);
}

TEST(SqliteOpenTest, UnopenablePathGivesSqliteMessage) {
  testing_support::TempDir dir;
  auto opened = db::OpenSqlite((dir.path() / "no-such-dir" / "x.db").string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().detail(), "unable to open database file");
}

TEST(SqliteOpenTest, SecondConnectionSeesWritesOfFirst) {
  testing_support::TempDir dir;
  std::string file = (dir.path() / "shared.db").string();
  db::ConnectionPtr writer = OpenOrFail(file);
  db::ConnectionPtr reader = OpenOrFail(file);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  ExecOrFail(*writer, "CREATE TABLE t (v TEXT)");
  ExecOrFail(*writer, "INSERT INTO t VALUES (?)", {std::string("from writer")});
  EXPECT_EQ(QueryOrFail(*reader, "SELECT v FROM t").rows, (std::vector<Cells>{{"from writer"}}));
}

TEST(SqliteOpenTest, WritersWaitForLocksInsteadOfFailing) {
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(QueryOrFail(*conn, "PRAGMA busy_timeout").rows, (std::vector<Cells>{{"5000"}}));
}

TEST(SqliteOpenTest, FileThatIsNotADatabaseBreaksConnection) {
  testing_support::TempDir dir;
  std::filesystem::path junk = dir.Write("junk.db", std::string(4096, 'x'));
  auto refused = db::OpenSqlite(junk.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().detail(), "file is not a database");

  // A file that stops being a database under an open connection (made through a URI, so
  // in the rollback-journal mode, whose readers look at the file itself).
  std::filesystem::path file = dir.path() / "replaced.db";
  db::ConnectionPtr conn = OpenOrFail("file:" + file.string());
  ASSERT_NE(conn, nullptr);
  ExecOrFail(*conn, "CREATE TABLE t (x)");
  dir.Write("replaced.db", std::string(8192, 'x'));

  base::Error error = conn->Ping();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.detail(), "file is not a database");
  EXPECT_TRUE(conn->Broken());
  EXPECT_FALSE(conn->Alive());
}

// ---- Cells ----

TEST(SqliteCellTest, EachKindOfValueTakesItsTextForm) {
  struct Case {
    std::string expr;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775807 - 1", "-9223372036854775808"},
      {"1e6", "1e+06"},
      {"1234567.5", "1.2345675e+06"},
      {"123456.0", "123456"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-2.5", "-2.5"},
      {"3.0", "3"},
      {"'plain'", "plain"},
      {"'zażółć gęślą jaźń ✓ 日本'", "zażółć gęślą jaźń ✓ 日本"},
      {"''", ""},
      {"'42'", "42"},
      {"x'48690041ff'", std::string("Hi\0A\xff", 5)},
      {"x''", ""},
      {"NULL", std::nullopt},
  };
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    RecordingSink sink = QueryOrFail(*conn, "SELECT " + c.expr);
    ASSERT_EQ(sink.rows.size(), 1u);
    EXPECT_EQ(sink.rows[0], (Cells{c.want}));
  }
}

// The kind comes from the stored value, not the declared column type.
TEST(SqliteCellTest, StoredValuesFollowTheirStorageClass) {
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  ExecOrFail(*conn, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n NUMERIC, anything)");
  ExecOrFail(*conn, "INSERT INTO t VALUES (7, 3, 12, x'00', '1e6', 'text in untyped')");
  ExecOrFail(*conn, "INSERT INTO t VALUES (NULL, 0.5, 'x', NULL, 2.25, 1e6)");
  RecordingSink sink = QueryOrFail(*conn, "SELECT i, r, s, b, n, anything FROM t ORDER BY rowid");
  EXPECT_EQ(sink.names, (std::vector<std::string>{"i", "r", "s", "b", "n", "anything"}));
  EXPECT_EQ(sink.rows, (std::vector<Cells>{
                           {"7", "3", "12", std::string(1, '\0'), "1000000", "text in untyped"},
                           {std::nullopt, "0.5", "x", std::nullopt, "2.25", "1e+06"},
                       }));
}

// Many numbers in one row make the row's text buffer grow while cells point into it.
TEST(SqliteCellTest, WideRowsKeepEveryCell) {
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  std::string sql = "SELECT ";
  Cells want;
  for (int i = 0; i < 200; ++i) {
    if (i > 0) sql += ", ";
    switch (i % 4) {
      case 0:
        sql += "-922337203685477580" + std::to_string(i % 8);
        want.push_back("-922337203685477580" + std::to_string(i % 8));
        break;
      case 1:
        sql += std::to_string(i) + ".5";
        want.push_back(std::to_string(i) + ".5");
        break;
      case 2:
        sql += "'t" + std::to_string(i) + "'";
        // Appended, not "t" + ...: g++ 12 misreads that at -O3 (a false -Wrestrict).
        want.emplace_back(std::string("t").append(std::to_string(i)));
        break;
      default:
        sql += "NULL";
        want.push_back(std::nullopt);
        break;
    }
  }
  RecordingSink sink = QueryOrFail(*conn, sql);
  ASSERT_EQ(sink.rows.size(), 1u);
  EXPECT_EQ(sink.rows[0], want);
}

TEST(SqliteCellTest, RowsArriveInOrder) {
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  RecordingSink sink =
      QueryOrFail(*conn,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
                  "SELECT i, 'row' || i, i / 2.0 FROM n");
  EXPECT_EQ(sink.columns_calls, 1);
  EXPECT_EQ(sink.rows, (std::vector<Cells>{{"1", "row1", "0.5"},
                                           {"2", "row2", "1"},
                                           {"3", "row3", "1.5"},
                                           {"4", "row4", "2"},
                                           {"5", "row5", "2.5"}}));
}

// ---- Columns ----

TEST(SqliteColumnsTest, NamesAsTheDatabaseReportsThem) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
    size_t rows;
  };
  const Case cases[] = {
      {"SELECT 1 AS a, 2 AS a", {"a", "a"}, 1},
      {"SELECT 1 AS MixedCase, 2 AS \"with space\"", {"MixedCase", "with space"}, 1},
      {"SELECT id, name FROM items", {"id", "name"}, 0},
      {"SELECT id AS ID, name FROM items WHERE 0", {"ID", "name"}, 0},
      {"SELECT count(*) FROM items", {"count(*)"}, 1},
      {"UPDATE items SET name = name WHERE 0", {}, 0},
  };
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  ExecOrFail(*conn, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    RecordingSink sink = QueryOrFail(*conn, c.sql);
    EXPECT_EQ(sink.columns_calls, 1);
    EXPECT_EQ(sink.names, c.want);
    EXPECT_EQ(sink.rows.size(), c.rows);
  }
}

TEST(SqliteColumnsTest, CachedStatementFollowsSchemaChange) {
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  ExecOrFail(*conn, "CREATE TABLE t (a INTEGER)");
  EXPECT_EQ(QueryOrFail(*conn, "SELECT * FROM t").names, (std::vector<std::string>{"a"}));
  ExecOrFail(*conn, "ALTER TABLE t ADD COLUMN b TEXT");
  EXPECT_EQ(QueryOrFail(*conn, "SELECT * FROM t").names, (std::vector<std::string>{"a", "b"}));
}

// ---- Exec ----

TEST(SqliteExecTest, AffectedRowsAndLastInsertId) {
  struct Step {
    std::string sql;
    std::vector<db::Value> args;
    int64_t rows;
    int64_t id;
  };
  const Step steps[] = {
      {"CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)", {}, 0, 0},
      {"INSERT INTO items (name) VALUES (?)", {std::string("a")}, 1, 1},
      {"INSERT INTO items (name) VALUES (?)", {std::string("b")}, 1, 2},
      {"INSERT INTO items (id, name) VALUES (?, ?)", {int64_t{40}, std::string("c")}, 1, 40},
      {"INSERT INTO items (name) VALUES ('d'), ('e')", {}, 2, 42},
      {"UPDATE items SET name = ? WHERE id < ?", {std::string("z"), int64_t{3}}, 2, 0},
      {"UPDATE items SET name = 'none' WHERE 0", {}, 0, 0},
      {"DELETE FROM items WHERE id = ?", {int64_t{40}}, 1, 0},
      // A statement that changes nothing must not report the previous one's figures.
      {"CREATE INDEX items_name ON items (name)", {}, 0, 0},
      {"INSERT INTO items (name) SELECT name FROM items WHERE 0", {}, 0, 0},
      {"DELETE FROM items", {}, 4, 0},
  };
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    auto result = conn->Exec(s.sql, s.args);
    ASSERT_TRUE(result.ok()) << result.error().detail();
    EXPECT_EQ(result.value().rows_affected, s.rows);
    EXPECT_EQ(result.value().last_insert_id, s.id);
  }
}

// ---- Binding ----

TEST(SqliteBindTest, EachValueKindReadsBack) {
  struct Case {
    std::string name;
    db::Value arg;
    std::string type;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"null", nullptr, "null", std::nullopt},
      {"text", std::string("héllo ✓"), "text", "héllo ✓"},
      {"empty text", std::string(), "text", ""},
      {"text with zero byte", std::string("a\0b", 3), "text", std::string("a\0b", 3)},
      {"text of digits stays text", std::string("0012"), "text", "0012"},
      {"int64 max", std::numeric_limits<int64_t>::max(), "integer", "9223372036854775807"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "integer", "-9223372036854775808"},
      {"double", 2.5, "real", "2.5"},
      {"whole double", 4.0, "real", "4"},
      {"large double", 1e20, "real", "1e+20"},
      {"true", true, "integer", "1"},
      {"false", false, "integer", "0"},
  };
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink = QueryOrFail(*conn, "SELECT typeof(?1), ?1", {c.arg});
    ASSERT_EQ(sink.rows.size(), 1u);
    EXPECT_EQ(sink.rows[0], (Cells{c.type, c.want}));
  }
}

TEST(SqliteBindTest, WrongNumberOfArgumentsIsAnError) {
  struct Case {
    std::string sql;
    std::vector<db::Value> args;
  };
  const Case cases[] = {
      {"SELECT ?", {}},
      {"SELECT ?, ?", {int64_t{1}}},
      {"SELECT 1", {int64_t{1}}},
  };
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    RecordingSink sink;
    EXPECT_TRUE(conn->Query(c.sql, c.args, sink));
    EXPECT_TRUE(sink.rows.empty());
    EXPECT_FALSE(conn->Exec(c.sql, c.args).ok());
  }
  EXPECT_FALSE(conn->Broken());
}

// ---- Statement cache ----

TEST(SqliteCacheTest, ReusedStatementTakesNewArgumentsEachTime) {
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  ExecOrFail(*conn, "CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER)");
  for (int64_t i = 0; i < 500; ++i) {
    ExecOrFail(*conn, "INSERT INTO kv (k, v) VALUES (?, ?)", {"key" + std::to_string(i), i * 3});
  }
  for (int64_t i = 0; i < 500; i += 7) {
    RecordingSink sink =
        QueryOrFail(*conn, "SELECT v, k FROM kv WHERE k = ?", {"key" + std::to_string(i)});
    ASSERT_EQ(sink.rows, (std::vector<Cells>{{std::to_string(i * 3), "key" + std::to_string(i)}}))
        << i;
  }
  // A NULL bound once must not stay bound for the next run.
  EXPECT_EQ(QueryOrFail(*conn, "SELECT ?", {nullptr}).rows, (std::vector<Cells>{{std::nullopt}}));
  EXPECT_EQ(QueryOrFail(*conn, "SELECT ?", {int64_t{5}}).rows, (std::vector<Cells>{{"5"}}));
  EXPECT_EQ(PreparedCount(*conn, "INSERT INTO kv (k, v) VALUES (?, ?)"), 1);
  EXPECT_EQ(PreparedCount(*conn, "SELECT v, k FROM kv WHERE k = ?"), 1);
}

TEST(SqliteCacheTest, FailedRunLeavesStatementReusable) {
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  ExecOrFail(*conn, "CREATE TABLE u (k INTEGER UNIQUE)");
  const std::string insert = "INSERT INTO u (k) VALUES (?)";
  ExecOrFail(*conn, insert, {int64_t{1}});
  auto duplicate = conn->Exec(insert, std::vector<db::Value>{int64_t{1}});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().detail(), "UNIQUE constraint failed: u.k");
  EXPECT_FALSE(conn->Broken());
  ExecOrFail(*conn, insert, {int64_t{2}});
  EXPECT_EQ(QueryOrFail(*conn, "SELECT k FROM u ORDER BY k").rows,
            (std::vector<Cells>{{"1"}, {"2"}}));
}

TEST(SqliteCacheTest, ManyDistinctStatementsStayBounded) {
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  const std::string kept = "SELECT 'used often'";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 600; ++i) {
      if (i % 100 == 0) QueryOrFail(*conn, kept);
      RecordingSink sink =
          QueryOrFail(*conn, "SELECT " + std::to_string(i) + " + ?", {int64_t{round}});
      ASSERT_EQ(sink.rows, (std::vector<Cells>{{std::to_string(i + round)}})) << i;
    }
  }
  EXPECT_EQ(PreparedCount(*conn), 256);
  // Least recently used goes first: a statement used now and then outlives the others.
  EXPECT_EQ(PreparedCount(*conn, kept), 1);
  EXPECT_EQ(PreparedCount(*conn, "SELECT 0 + ?"), 0);
}

// ---- Errors ----

TEST(SqliteErrorTest, ErrorTextIsSqlitesMessage) {
  struct Case {
    std::string sql;
    std::string want;
  };
  const Case cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", "no such table: missing"},
      {"SELECT nope FROM t", "no such column: nope"},
      {"INSERT INTO t (a) VALUES (NULL)", "NOT NULL constraint failed: t.a"},
  };
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  ExecOrFail(*conn, "CREATE TABLE t (a INTEGER NOT NULL)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    RecordingSink sink;
    base::Error error = conn->Query(c.sql, {}, sink);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.detail(), c.want);
    auto exec = conn->Exec(c.sql, {});
    ASSERT_FALSE(exec.ok());
    EXPECT_EQ(exec.error().detail(), c.want);
    EXPECT_FALSE(conn->Broken());
    EXPECT_TRUE(conn->Alive());
  }
}

TEST(SqliteErrorTest, OnlyOneStatementPerText) {
  struct Case {
    std::string sql;
    bool ok;
  };
  const Case cases[] = {
      {"SELECT 1", true},
      {"SELECT 1;", true},
      {"SELECT 1;  \n\t", true},
      {"SELECT 1; -- done", true},
      {"SELECT 1; /* done */ ;", true},
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1;; SELECT 2", false},
      {"SELECT 1; -- c\n SELECT 2", false},
      {"SELECT 1; garbage", false},
      {"", false},
      {"   ", false},
      {"-- only a comment", false},
  };
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    RecordingSink sink;
    base::Error error = conn->Query(c.sql, {}, sink);
    EXPECT_EQ(!error, c.ok) << error.detail();
    EXPECT_EQ(sink.rows.size(), c.ok ? 1u : 0u);
  }
}

// The refused text must not run in part either.
TEST(SqliteErrorTest, SecondStatementIsNeverRun) {
  db::ConnectionPtr conn = OpenOrFail(":memory:");
  ASSERT_NE(conn, nullptr);
  ExecOrFail(*conn, "CREATE TABLE t (v INTEGER)");
  auto result = conn->Exec("INSERT INTO t VALUES (1); DROP TABLE t", {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().detail(), "statement text holds more than one statement");
  EXPECT_EQ(QueryOrFail(*conn, "SELECT count(*) FROM t").rows, (std::vector<Cells>{{"0"}}));
}

}  // namespace

// ---- The writers' turn ----

// Waits, for at most five seconds, until `writers` has `count` callers queued.
bool WaitForQueue(db::SqliteWriters& writers, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (writers.Waiting() != count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Queued writes run in the order they came, at least the first on the thread that frees the
// turn and never more than kMostCombined there; a caller that takes the turn for itself
// stops the run and gets the turn.
TEST(SqliteWritersTest, QueuedWritesRunInOrderOnTheThreadThatHoldsTheTurn) {
  db::SqliteWriters writers;
  constexpr int kWrites = db::SqliteWriters::kMostCombined + 2;
  std::vector<int> order;                            // guarded by the turn
  std::vector<std::thread::id> ran_on(kWrites + 1);  // guarded by the turn
  std::vector<std::thread::id> callers(kWrites + 1);
  std::vector<std::thread> threads;

  auto startWrite = [&](int i) {
    threads.emplace_back([&, i] {
      callers[i] = std::this_thread::get_id();
      auto write = [&] {
        order.push_back(i);
        ran_on[i] = std::this_thread::get_id();
      };
      EXPECT_TRUE(writers.Run(write, std::nullopt));
    });
  };

  writers.lock();
  const std::thread::id holder = std::this_thread::get_id();
  for (int i = 0; i < kWrites; ++i) {
    startWrite(i);
    ASSERT_TRUE(WaitForQueue(writers, i + 1));
  }
  // One that wants the turn itself, then one more write behind it.
  bool took_turn = false;
  threads.emplace_back([&] {
    std::unique_lock turn(writers);
    took_turn = true;
    order.push_back(-1);
  });
  ASSERT_TRUE(WaitForQueue(writers, kWrites + 1));
  startWrite(kWrites);
  ASSERT_TRUE(WaitForQueue(writers, kWrites + 2));
  EXPECT_TRUE(order.empty());  // nothing runs while the turn is held
  writers.unlock();
  for (std::thread& t : threads) t.join();

  std::vector<int> want;
  for (int i = 0; i < kWrites; ++i) want.push_back(i);
  want.push_back(-1);
  want.push_back(kWrites);
  EXPECT_EQ(order, want);
  EXPECT_TRUE(took_turn);
  EXPECT_EQ(ran_on[0], holder);
  EXPECT_NE(ran_on[db::SqliteWriters::kMostCombined], holder);
  for (int i = 0; i < kWrites; ++i) {
    // Run by the holder, or by the caller of this write or of one before it.
    auto mine = std::find(callers.begin(), callers.begin() + i + 1, ran_on[i]);
    EXPECT_TRUE(ran_on[i] == holder || mine != callers.begin() + i + 1) << i;
  }
  // The last came after the one that took the turn, which runs it when it lets go.
  EXPECT_NE(ran_on[kWrites], callers[kWrites]);
  EXPECT_NE(ran_on[kWrites], holder);
}

// Under many callers, some with deadlines short enough to pass while they queue, a write
// runs exactly when Run says so, once, and never beside another.
TEST(SqliteWritersTest, ManyCallersEachWriteRunsOnceAndAlone) {
  db::SqliteWriters writers;
  constexpr int kThreads = 8, kEach = 300;
  std::atomic<int> inside{0}, most_inside{0};
  std::vector<int> runs(kThreads * kEach, 0);
  std::vector<char> said_ran(kThreads * kEach, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto write = [&] {
          int now = ++inside;
          int seen = most_inside.load();
          while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
          }
          ++runs[t * kEach + i];
          --inside;
        };
        // Odd threads wait at most 0 to 99 microseconds; even ones as long as it takes.
        db::SqliteWriters::Deadline deadline;
        if (t % 2 == 1) {
          deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 100);
        }
        said_ran[t * kEach + i] = writers.Run(write, deadline) ? 1 : 0;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most_inside.load(), 1);
  for (int k = 0; k < kThreads * kEach; ++k) ASSERT_EQ(runs[k], said_ran[k]) << k;
  EXPECT_EQ(std::count(said_ran.begin(), said_ran.begin() + kEach, 1), kEach);  // thread 0
  EXPECT_EQ(writers.Waiting(), 0u);
}

// A caller whose deadline passes before its turn leaves without its write having run; the
// callers around it keep their places, and one already started is waited for.
TEST(SqliteWritersTest, DeadlinePassedBeforeTheTurnLeavesTheWriteUnrun) {
  db::SqliteWriters writers;
  std::vector<std::string> ran;  // guarded by the turn
  // `wait`: how long the caller waits for its turn; zero for as long as it takes.
  auto queue = [&](std::string name, std::chrono::milliseconds wait, bool& returned) {
    return std::thread([&, name, wait] {
      auto write = [&] { ran.push_back(name); };
      db::SqliteWriters::Deadline deadline;
      if (wait.count() > 0) deadline = std::chrono::steady_clock::now() + wait;
      returned = writers.Run(write, deadline);
    });
  };
  bool first = false, late = false, last = false;
  writers.lock();
  std::thread a = queue("first", std::chrono::milliseconds(0), first);
  ASSERT_TRUE(WaitForQueue(writers, 1));
  std::thread b = queue("late", std::chrono::milliseconds(1000), late);
  ASSERT_TRUE(WaitForQueue(writers, 2));
  std::thread c = queue("last", std::chrono::milliseconds(0), last);
  ASSERT_TRUE(WaitForQueue(writers, 3));
  b.join();  // timed out while the turn was held, from the middle of the queue
  EXPECT_FALSE(late);
  EXPECT_EQ(writers.Waiting(), 2u);
  writers.unlock();
  a.join();
  c.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(last);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));

  // Nor does a timed take of the turn win while a write holds it.
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    auto write = [&] {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    writers.Run(write, std::nullopt);
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(
      writers.try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  release = true;
  holder.join();
  EXPECT_TRUE(writers.try_lock_until(std::chrono::steady_clock::now()));
  writers.unlock();
}

// What a write run for another caller throws reaches that caller; the writes behind it run.
TEST(SqliteWritersTest, ThrownByAWriteRunForAnotherReachesItsCaller) {
  db::SqliteWriters writers;
  std::string caught;
  bool after_ran = false;
  writers.lock();
  std::thread thrower([&] {
    auto write = [] { throw std::runtime_error("disk on fire"); };
    try {
      writers.Run(write, std::nullopt);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  ASSERT_TRUE(WaitForQueue(writers, 1));
  std::thread after([&] {
    auto write = [&] { after_ran = true; };
    EXPECT_TRUE(writers.Run(write, std::nullopt));
  });
  ASSERT_TRUE(WaitForQueue(writers, 2));
  writers.unlock();
  thrower.join();
  after.join();
  EXPECT_EQ(caught, "disk on fire");
  EXPECT_TRUE(after_ran);

  // One that throws in a turn of its own lets the turn go.
  auto write = [] { throw std::runtime_error("again"); };
  EXPECT_THROW(writers.Run(write, std::nullopt), std::runtime_error);
  EXPECT_TRUE(writers.try_lock_until(std::chrono::steady_clock::now()));
  writers.unlock();
}

// Connections sharing the writers: every Exec runs on their one writing connection, with
// the right figures for each caller, seen by every reader, and bounded by its caller's
// time; a statement that would leave a transaction open there is refused; a writing
// connection that broke is opened again.
TEST(SqliteWritersTest, SharedWritersRunExecOnOneConnection) {
  testing_support::TempDir dir;
  const std::string file = (dir.path() / "shared.db").string();
  const std::string source = "file:" + file;  // rollback journal: readers see the file itself
  auto writers = std::make_shared<db::SqliteWriters>();
  std::vector<db::ConnectionPtr> conns;
  ASSERT_NO_FATAL_FAILURE(OpenConnections(
      source, {.writers = writers, .statement_timeout_seconds = 1, .synchronous = "OFF"}, 4,
      conns));
  ExecOrFail(*conns[0], "CREATE TABLE t (id INTEGER PRIMARY KEY, by INTEGER)");
  ASSERT_NE(writers->writer, nullptr);

  constexpr int kEach = 50;
  std::vector<std::vector<int64_t>> ids(conns.size());
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < conns.size(); ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::vector<db::Value> by = {int64_t(c)};
        auto done = conns[c]->Exec("INSERT INTO t (by) VALUES (?)", by);
        ASSERT_TRUE(done.ok()) << done.error().detail();
        EXPECT_EQ(done.value().rows_affected, 1);
        ids[c].push_back(done.value().last_insert_id);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t c = 0; c < conns.size(); ++c) {
    // Each caller got the ids of its own rows.
    for (int64_t id : ids[c]) {
      EXPECT_EQ(
          QueryOrFail(*conns[(c + 1) % conns.size()], "SELECT by FROM t WHERE id = ?", {id}).rows,
          (std::vector<Cells>{{std::to_string(c)}}));
    }
  }
  EXPECT_EQ(QueryOrFail(*conns[3], "SELECT count(*), count(DISTINCT id) FROM t").rows,
            (std::vector<Cells>{{"200", "200"}}));

  {
    std::unique_lock held(*writers);
    const auto started = std::chrono::steady_clock::now();
    auto refused = conns[1]->Exec("INSERT INTO t (by) VALUES (9)", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), base::ErrorCode::kTimedOut);
    EXPECT_EQ(refused.error().detail(),
              "database is locked: other writers held it for the whole statement time");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  }

  // A statement run on the writers' connection for another caller stops at that caller's
  // time, and what it did is undone.
  auto endless = conns[2]->Exec(
      "INSERT INTO t (by) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT x FROM c",
      {});
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().detail(), "interrupted");

  auto opening = conns[1]->Exec("BEGIN", {});
  ASSERT_FALSE(opening.ok());
  EXPECT_EQ(opening.error().detail(), "a statement that leaves a transaction open is not run here");
  ExecOrFail(*conns[0], "INSERT INTO t (by) VALUES (0)");  // in a transaction of its own
  EXPECT_EQ(QueryOrFail(*conns[3], "SELECT count(*) FROM t").rows, (std::vector<Cells>{{"201"}}));

  // The file stops being a database: the writing connection breaks on its next write.
  dir.Write("shared.db", std::string(8192, 'x'));
  auto broken = conns[2]->Exec("INSERT INTO t (by) VALUES (2)", {});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().detail(), "file is not a database");
  EXPECT_TRUE(writers->writer->Broken());
  EXPECT_FALSE(conns[2]->Broken());  // the caller's own connection is untouched
  // A new database in its place; the next write opens a writing connection to it.
  std::filesystem::remove(file);
  db::ConnectionPtr fresh = OpenOrFail(source);
  ASSERT_NE(fresh, nullptr);
  ExecOrFail(*fresh, "CREATE TABLE t (id INTEGER PRIMARY KEY, by INTEGER)");
  auto again = conns[2]->Exec("INSERT INTO t (by) VALUES (2)", {});
  ASSERT_TRUE(again.ok()) << again.error().detail();
  EXPECT_EQ(again.value().last_insert_id, 1);
  EXPECT_FALSE(writers->writer->Broken());
}

// A database in memory is its connection's alone: its writes stay on it.
TEST(SqliteWritersTest, DatabaseInMemoryKeepsItsWrites) {
  auto writers = std::make_shared<db::SqliteWriters>();
  auto opened = db::OpenSqlite(":memory:", {.writers = writers});
  ASSERT_TRUE(opened.ok()) << opened.error().detail();
  db::ConnectionPtr conn = std::move(opened).value();
  ExecOrFail(*conn, "CREATE TABLE t (v)");
  ExecOrFail(*conn, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(QueryOrFail(*conn, "SELECT v FROM t").rows, (std::vector<Cells>{{"1"}}));
  EXPECT_EQ(writers->writer, nullptr);
}

// Writes queued behind the held turn each run alone, in a transaction of their own: each
// commits by itself, adding its two pages (the table's and its index's) to the log, where
// writes that shared a transaction would add them once. One refused in the middle fails
// with SQLite's message and leaves the others stored.
TEST(SqliteWritersTest, QueuedWritesEachCommitAlone) {
  struct Case {
    const char* name;
    int first;                  // the four writes insert first, first + 1, ...
    const char* pages_in_log;   // 2 taken already: the write of 2 is refused
    std::vector<Cells> stored;  // after the writes
  };
  const Case cases[] = {
      {"all stored", 10, "8", {{"2"}, {"10"}, {"11"}, {"12"}, {"13"}}},
      {"third refused", 0, "6", {{"0"}, {"1"}, {"2"}, {"3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string file = (dir.path() / "alone.db").string();
    auto writers = std::make_shared<db::SqliteWriters>();
    std::vector<db::ConnectionPtr> conns;
    ASSERT_NO_FATAL_FAILURE(
        OpenConnections(file, {.writers = writers, .synchronous = "NORMAL"}, 5, conns));
    ExecOrFail(*conns[0], "CREATE TABLE t (v INTEGER UNIQUE)");
    ExecOrFail(*conns[0], "INSERT INTO t VALUES (2)");
    // busy, pages in the log, pages copied to the database
    ASSERT_EQ(QueryOrFail(*conns[4], "PRAGMA wal_checkpoint(TRUNCATE)").rows,
              (std::vector<Cells>{{"0", "0", "0"}}));  // an empty log

    std::vector<base::Result<db::ExecResult>> done(4, db::ExecResult{});
    std::vector<std::thread> threads;
    writers->lock();
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        done[i] = conns[i]->Exec("INSERT INTO t VALUES (?)",
                                 std::vector<db::Value>{int64_t{c.first + i}});
      });
      ASSERT_TRUE(WaitForQueue(*writers, i + 1));
    }
    writers->unlock();
    for (std::thread& t : threads) t.join();

    for (int i = 0; i < 4; ++i) {
      if (c.first + i == 2) {
        ASSERT_FALSE(done[i].ok());
        EXPECT_EQ(done[i].error().detail(), "UNIQUE constraint failed: t.v");
      } else {
        EXPECT_TRUE(done[i].ok()) << i << ": " << done[i].error().detail();
      }
    }
    RecordingSink checkpoint = QueryOrFail(*conns[4], "PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_EQ(checkpoint.rows.size(), 1u);
    EXPECT_EQ(checkpoint.rows[0][1], c.pages_in_log);
    EXPECT_EQ(QueryOrFail(*conns[4], "SELECT v FROM t ORDER BY v").rows, c.stored);
  }
}

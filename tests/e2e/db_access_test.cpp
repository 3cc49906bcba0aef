// The SQL access layer through the shared pool, one table of cases run unchanged against
// SQLite, PostgreSQL and MariaDB, each through its own client library and through its ODBC
// driver (the backend of SQL Server and Oracle).

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "access_target.h"
#include "db/database.h"
#include "db/execute_insert.h"
#include "db/insert_sql.h"
#include "db/records.h"
#include "server_fixture.h"

namespace {

// "n3" for ("n", 3). Appended rather than concatenated: g++ 12 at -O3 takes a literal plus a
// temporary string for an overlapping copy (-Wrestrict).
std::string numbered(std::string_view prefix, int n) {
  std::string text(prefix);
  text.append(std::to_string(n));
  return text;
}

using db::Dialect;
using db::Value;
using testing_support::AccessTarget;
using testing_support::Database;

class DbAccess : public ::testing::TestWithParam<AccessTarget> {
 protected:
  void SetUp() override {
    if (std::string why = GetParam().Missing(); !why.empty()) GTEST_SKIP() << why;
    const std::string& d = dialect();
    dialect_ = db::ParseDialect(d);
    // Through ODBC the key comes back from a RETURNING clause, which MariaDB and SQLite
    // take as PostgreSQL does; their own drivers report the last-insert id instead.
    insert_dialect_ = odbc() ? Dialect::kPostgreSQL : dialect_;
    auto connector = GetParam().Connector((dir_.path() / "access.db").string());
    ASSERT_TRUE(connector.ok());
    pool_ = std::make_unique<db::Pool>(std::move(connector).value());
    table_ = "access_" + std::to_string(::getpid());
    exec("DROP TABLE IF EXISTS " + table_);
    std::string key = d == "sqlite"     ? "id_ INTEGER PRIMARY KEY AUTOINCREMENT"
                      : d == "postgres" ? "id_ BIGSERIAL PRIMARY KEY"
                                        : "id_ BIGINT AUTO_INCREMENT PRIMARY KEY";
    std::string note = d == "mysql" ? "LONGTEXT" : "TEXT";
    exec("CREATE TABLE " + table_ + " (" + key +
         ", name VARCHAR(50) UNIQUE, price DOUBLE PRECISION, note " + note + ")");
  }
  void TearDown() override {
    if (pool_) exec("DROP TABLE IF EXISTS " + table_);
  }

  db::ExecResult exec(const std::string& sql, std::vector<Value> args = {}) {
    auto r = pool_->Exec(sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().detail());
    return r.ok() ? r.value() : db::ExecResult{};
  }
  db::Records query(const std::string& sql, std::vector<Value> args = {}) {
    auto r = db::QueryRecords(*pool_, sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().detail());
    return r.ok() ? std::move(r).value() : db::Records{};
  }
  int64_t insert(std::string name, double price) {
    std::string sql = db::InsertSQL(insert_dialect_, table_, {"name", "price"}, "id_");
    std::vector<Value> values = {name, price};
    if (odbc() && dialect() == "sqlite") {
      // The SQLite ODBC driver hands back no rows from INSERT ... RETURNING; names are
      // unique, so the key is read back by name.
      exec(db::InsertSQL(Dialect::kSQLite, table_, {"name", "price"}, "id_"), values);
      auto key = db::QueryValue(*pool_, "SELECT id_ FROM " + table_ + " WHERE name = ?",
                                std::vector<Value>{name});
      EXPECT_TRUE(key.ok() && key.value()) << (key.ok() ? "NULL" : key.error().detail());
      return key.ok() && key.value() ? std::stoll(*key.value()) : -1;
    }
    auto key = db::ExecuteInsert(insert_dialect_, *pool_, sql, values, "id_");
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().detail());
    if (!key.ok()) return -1;
    EXPECT_TRUE(std::holds_alternative<int64_t>(key.value()));
    return std::holds_alternative<int64_t>(key.value()) ? std::get<int64_t>(key.value()) : -1;
  }
  const std::string& dialect() const { return GetParam().database.dialect; }
  bool odbc() const { return GetParam().Odbc(); }

  testing_support::TempDir dir_;
  Dialect dialect_ = Dialect::kPostgreSQL;
  Dialect insert_dialect_ = Dialect::kPostgreSQL;
  std::unique_ptr<db::Pool> pool_;
  std::string table_;
};

TEST_P(DbAccess, InsertReturnsTheNewKey) {
  int64_t first = insert("lamp", 10.5);
  int64_t second = insert("desk", 99);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  auto rows = query("SELECT name, price FROM " + table_ + " WHERE id_ = ?", {second});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], "desk");
  EXPECT_EQ(rows.rows[0][1], "99");
}

TEST_P(DbAccess, AffectedRows) {
  int64_t a = insert("a", 1);
  insert("b", 2);
  EXPECT_EQ(exec("UPDATE " + table_ + " SET price = ? WHERE price < ?", {5.0, 10.0}).rows_affected,
            2);
  // Rows already holding the values count as matched on every database.
  EXPECT_EQ(exec("UPDATE " + table_ + " SET price = ? WHERE id_ = ?", {5.0, a}).rows_affected, 1);
  EXPECT_EQ(exec("DELETE FROM " + table_ + " WHERE id_ = ?", {int64_t{-1}}).rows_affected, 0);
  EXPECT_EQ(exec("DELETE FROM " + table_ + " WHERE id_ = ?", {a}).rows_affected, 1);
}

TEST_P(DbAccess, ValueKindsBecomeRecordTexts) {
  struct {
    const char* expr;
    std::optional<std::string> sqlite, postgres, mysql;
  } cases[] = {
      {"42", "42", "42", "42"},
      {"-9000000000", "-9000000000", "-9000000000", "-9000000000"},
      {"CAST(1000000 AS DOUBLE PRECISION)", "1e+06", "1e+06", "1e+06"},
      {"CAST(1234567.5 AS DOUBLE PRECISION)", "1.2345675e+06", "1.2345675e+06", "1.2345675e+06"},
      {"CAST(0.0001 AS DOUBLE PRECISION)", "0.0001", "0.0001", "0.0001"},
      {"CAST(0.00001 AS DOUBLE PRECISION)", "1e-05", "1e-05", "1e-05"},
      {"CAST(123456 AS DOUBLE PRECISION)", "123456", "123456", "123456"},
      {"'șir <&> text'", "șir <&> text", "șir <&> text", "șir <&> text"},
      {"NULL", std::nullopt, std::nullopt, std::nullopt},
      {"1 = 1", "1", "true", "1"},
      {"1 = 0", "0", "false", "0"},
  };
  for (const auto& c : cases) {
    std::string expr = c.expr;
    if (dialect() == "mysql" && expr.starts_with("CAST(")) {
      expr.replace(expr.find("DOUBLE PRECISION"), 16, "DOUBLE");
    }
    if (dialect() == "sqlite" && expr.starts_with("CAST(")) {
      expr.replace(expr.find("DOUBLE PRECISION"), 16, "REAL");
    }
    auto rows = query("SELECT " + expr + " AS v");
    ASSERT_EQ(rows.rows.size(), 1u) << expr;
    const auto& want = dialect() == "sqlite"     ? c.sqlite
                       : dialect() == "postgres" ? c.postgres
                                                 : c.mysql;
    EXPECT_EQ(rows.rows[0][0], want) << expr;
    EXPECT_EQ(rows.columns, std::vector<std::string>{"v"});
  }
}

TEST_P(DbAccess, ParametersOfEveryKindBind) {
  auto rows =
      query("SELECT ?, ?, ?, ?", {Value{"x'; --"}, Value{int64_t{7}}, Value{2.5}, Value{nullptr}});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], "x'; --");
  EXPECT_EQ(rows.rows[0][3], std::nullopt);
  insert("n", 1);
  EXPECT_EQ(query("SELECT name FROM " + table_ + " WHERE name = ? AND price = ?",
                  {Value{"n"}, Value{int64_t{1}}})
                .rows.size(),
            1u);
}

// A client's statement runs read-only: whatever would write is refused by the database,
// changes nothing, and leaves the connection as it was for the statements after it. One
// connection serves every statement here, so a transaction left open would show.
TEST_P(DbAccess, ReadOnlyQueryReadsButNeverWrites) {
  pool_->SetMaxOpenConns(1);
  insert("lamp", 10.5);
  insert("desk", 99);
  auto readOnly = [&](const std::string& sql) -> base::Result<db::Records> {
    db::RecordCollector sink;
    if (auto err = pool_->QueryReadOnly(sql, sink)) return err;
    return std::move(sink.records());
  };

  auto read = readOnly("SELECT name, price FROM " + table_ + " ORDER BY id_");
  ASSERT_TRUE(read.ok()) << read.error().detail();
  EXPECT_EQ(read.value().columns, (std::vector<std::string>{"name", "price"}));
  ASSERT_EQ(read.value().rows.size(), 2u);
  EXPECT_EQ(read.value().rows[1][0], "desk");

  std::vector<std::string> refused = {
      "INSERT INTO " + table_ + " (name) VALUES ('x')",
      "UPDATE " + table_ + " SET name = 'y'",
      "DELETE FROM " + table_,
      "CREATE TABLE " + table_ + "_new (a INTEGER)",
      "SELECT ? AS unbound",
  };
  if (dialect() == "postgres") refused.push_back("SELECT * INTO " + table_ + "_new FROM " + table_);
  for (const auto& sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(readOnly(sql).ok());
  }
  auto rows = query("SELECT name FROM " + table_ + " ORDER BY id_");
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0][0], "lamp");
  EXPECT_FALSE(pool_->Exec("DROP TABLE " + table_ + "_new", {}).ok())
      << "a refused statement created a table";

  // Autocommit is back: a write after the refusals is kept.
  insert("chair", 5);
  auto counted = db::QueryValue(*pool_, "SELECT COUNT(*) FROM " + table_, {});
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted.value(), "3");
  EXPECT_EQ(pool_->GetStats().open, 1);

  if (dialect() == "postgres") {
    // What the statement set for the session is undone with its transaction.
    ASSERT_TRUE(readOnly("SELECT set_config('application_name', 'changed', false)").ok());
    auto name = db::QueryValue(*pool_, "SELECT current_setting('application_name')", {});
    ASSERT_TRUE(name.ok());
    EXPECT_NE(name.value(), "changed");
  }
}

// Long values travel whole both ways, read back in many pieces. A NUL inside a text is
// either kept or refused, never a place where the value silently ends.
TEST_P(DbAccess, LongAndAwkwardTextsRoundTrip) {
  std::string long_text;
  for (int i = 0; long_text.size() < 100000; ++i) {
    long_text.append("rând ").append(std::to_string(i)).append(" — ");
  }
  int64_t id = insert("long", 1);
  exec("UPDATE " + table_ + " SET note = ? WHERE id_ = ?", {long_text, id});
  auto rows = query("SELECT note, name FROM " + table_ + " WHERE id_ = ?", {id});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], long_text);
  EXPECT_EQ(rows.rows[0][1], "long");

  const std::string with_nul("a\0b", 3);
  auto wrote = pool_->Exec("UPDATE " + table_ + " SET note = ? WHERE id_ = ?",
                           std::vector<Value>{with_nul, id});
  if (wrote.ok()) {
    auto back = query("SELECT note FROM " + table_ + " WHERE id_ = ?", {id});
    ASSERT_EQ(back.rows.size(), 1u);
    EXPECT_EQ(back.rows[0][0], with_nul);
  }

  for (const std::string& text : {std::string(), std::string("O'Brien \\ \"x\" ; --")}) {
    exec("UPDATE " + table_ + " SET note = ? WHERE id_ = ?", {text, id});
    auto back = query("SELECT note FROM " + table_ + " WHERE id_ = ?", {id});
    ASSERT_EQ(back.rows.size(), 1u);
    EXPECT_EQ(back.rows[0][0], text);
  }
}

// A refused statement answers the database's error and leaves the one connection usable.
TEST_P(DbAccess, RefusedStatementsReportAndLeaveTheConnectionUsable) {
  pool_->SetMaxOpenConns(1);
  insert("taken", 1);
  std::string duplicate = db::InsertSQL(insert_dialect_, table_, {"name", "price"}, "id_");
  struct {
    std::string sql;
    std::vector<Value> args;
  } cases[] = {
      {"SELEC 1", {}},
      {"SELECT nothing FROM " + table_, {}},
      {"SELECT name FROM no_such_table_here WHERE name = ?", {Value{"x"}}},
      {duplicate, {Value{"taken"}, Value{2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    db::RecordCollector sink;
    base::Error err = pool_->Query(c.sql, c.args, sink);
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.detail().empty());
    auto still = db::QueryValue(*pool_, "SELECT COUNT(*) FROM " + table_, {});
    ASSERT_TRUE(still.ok()) << still.error().detail();
    EXPECT_EQ(still.value(), "1");
  }
  EXPECT_EQ(pool_->GetStats().open, 1);
}

// One connection runs the same text again and again, kept prepared: each run takes its own
// arguments, whatever kinds, and NULL, the previous run bound.
TEST_P(DbAccess, KeptStatementTakesEachRunsArguments) {
  pool_->SetMaxOpenConns(1);
  for (int i = 0; i < 5; ++i) insert(numbered("n", i), i);
  const std::string sql = "SELECT name FROM " + table_ + " WHERE price = ? OR name = ?";
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) {
      std::vector<Value> args = {Value{double(i)}, Value{nullptr}};
      if (i % 2 == 1) args = {Value{int64_t{-1}}, Value{numbered("n", i)}};
      auto rows = query(sql, args);
      ASSERT_EQ(rows.rows.size(), 1u) << i;
      EXPECT_EQ(rows.rows[0][0], numbered("n", i));
    }
  }
  EXPECT_EQ(pool_->GetStats().open, 1);
}

// Several threads share a small pool; each sees its own answers.
TEST_P(DbAccess, ConcurrentLeasesEachSeeTheirOwnRows) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 25;
  pool_->SetMaxOpenConns(2);
  for (int t = 0; t < kThreads; ++t) insert(numbered("t", t), t);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        auto name = db::QueryValue(*pool_, "SELECT name FROM " + table_ + " WHERE price = ?",
                                   std::vector<Value>{double(t)});
        if (!name.ok() || name.value() != numbered("t", t)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(pool_->GetStats().open, 2);
}

// A connection that the server ends is replaced. The native drivers see it before the
// connection is lent again, once it has been idle long enough to be asked; an ODBC driver
// that cannot tell lets one statement fail with a connection error, and that connection is
// then dropped rather than kept.
TEST_P(DbAccess, KilledConnectionIsReplaced) {
  if (dialect() == "sqlite") GTEST_SKIP() << "SQLite has no server to end a connection";
  const bool pg = dialect() == "postgres";
  const std::string whoami = pg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
  pool_->SetMaxOpenConns(1);
  auto id = db::QueryValue(*pool_, whoami, {});
  ASSERT_TRUE(id.ok()) << id.error().detail();
  ASSERT_TRUE(id.value());
  db::Pool killer(db::DriverConnector(dialect_, GetParam().database.Settings()).value());
  if (pg) {
    auto killed = db::QueryValue(killer, "SELECT pg_terminate_backend(CAST(? AS INTEGER), 10000)",
                                 std::vector<Value>{*id.value()});
    ASSERT_TRUE(killed.ok()) << killed.error().detail();
    EXPECT_EQ(killed.value(), "true");
  } else {
    // A number the server gave, not outside input.
    ASSERT_TRUE(killer.Exec("KILL " + *id.value(), {}).ok());
    // The session is gone once the server no longer lists it; by then its socket is closed.
    bool gone = false;
    for (int k = 0; k < 10000 && !gone; ++k) {
      auto left =
          db::QueryValue(killer, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                         std::vector<Value>{int64_t{std::stoll(*id.value())}});
      gone = left.ok() && left.value() == "0";
    }
    ASSERT_TRUE(gone);
  }
  std::this_thread::sleep_for(db::Pool::kCheckedAfter);
  auto next = db::QueryValue(*pool_, whoami, {});
  if (!next.ok() && odbc()) {
    EXPECT_EQ(pool_->GetStats().open, 0) << next.error().detail();
    next = db::QueryValue(*pool_, whoami, {});
  }
  ASSERT_TRUE(next.ok()) << next.error().detail();
  EXPECT_NE(next.value(), id.value());
  EXPECT_EQ(pool_->GetStats().open, 1);
}

// The key of an Oracle insert comes back through an output parameter bound after the
// values. MariaDB's stored procedures have output parameters too, so the same binding runs
// there through MariaDB's ODBC driver; the native backends have none and say so.
TEST_P(DbAccess, OutputParameterCarriesTheKey) {
  if (!odbc()) {
    auto refused = pool_->ExecReturningKey("SELECT 1", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), base::ErrorCode::kUnavailable);
    return;
  }
  if (dialect() != "mysql") GTEST_SKIP() << "output parameters are tried on MariaDB";
  const std::string proc = table_ + "_add";
  exec("DROP PROCEDURE IF EXISTS " + proc);
  exec("CREATE PROCEDURE " + proc + " (IN n VARCHAR(50), IN p DOUBLE, OUT k BIGINT) BEGIN " +
       "INSERT INTO " + table_ + " (name, price) VALUES (n, p); SET k = LAST_INSERT_ID(); END");
  int64_t before = insert("first", 1);
  auto key = pool_->ExecReturningKey("CALL " + proc + "(?, ?, ?)",
                                     std::vector<Value>{Value{"second"}, Value{2.5}});
  ASSERT_TRUE(key.ok()) << key.error().detail();
  ASSERT_TRUE(key.value());
  EXPECT_EQ(*key.value(), before + 1);
  auto name = db::QueryValue(*pool_, "SELECT name FROM " + table_ + " WHERE id_ = ?",
                             std::vector<Value>{*key.value()});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(), "second");
  exec("DROP PROCEDURE " + proc);
}

// A statement that outlasts the statement time-out is cancelled with the database's error,
// on PostgreSQL through libpq's session setting and through psqlODBC's query time-out.
TEST_P(DbAccess, StatementTimeOutCancelsALongStatement) {
  if (dialect() != "postgres") GTEST_SKIP() << "the cancelled wait is a PostgreSQL sleep";
  auto connector = GetParam().Connector("", 1);
  ASSERT_TRUE(connector.ok());
  db::Pool bounded(std::move(connector).value());
  db::RecordCollector sink;
  base::Error err = bounded.Query("SELECT pg_sleep(30)", {}, sink);
  ASSERT_TRUE(err);
  EXPECT_NE(err.detail().find("statement timeout"), std::string::npos) << err.detail();
  auto after = db::QueryValue(bounded, "SELECT 7", {});
  ASSERT_TRUE(after.ok()) << after.error().detail();
  EXPECT_EQ(after.value(), "7");
}

INSTANTIATE_TEST_SUITE_P(Live, DbAccess, ::testing::ValuesIn(testing_support::kAccessTargets),
                         [](const auto& info) { return info.param.Name(); });

}  // namespace

// The SQL access layer through the shared pool, one table of cases run unchanged against
// SQLite, PostgreSQL and MariaDB.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "db/database.h"
#include "db/execute_insert.h"
#include "db/insert_sql.h"
#include "db/records.h"
#include "server_fixture.h"

namespace {

using db::Dialect;
using db::Value;
using testing_support::Database;

class DbAccess : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LIVE(GetParam());
    const std::string& d = GetParam().dialect;
    dialect_ = db::ParseDialect(d);
    auto connector =
        db::DriverConnector(dialect_, GetParam().Settings((dir_.path() / "access.db").string()));
    ASSERT_TRUE(connector.ok());
    pool_ = std::make_unique<db::Pool>(std::move(connector).value());
    table_ = "access_" + std::to_string(::getpid());
    exec("DROP TABLE IF EXISTS " + table_);
    std::string key = d == "sqlite"     ? "id_ INTEGER PRIMARY KEY AUTOINCREMENT"
                      : d == "postgres" ? "id_ BIGSERIAL PRIMARY KEY"
                                        : "id_ BIGINT AUTO_INCREMENT PRIMARY KEY";
    exec("CREATE TABLE " + table_ + " (" + key + ", name VARCHAR(50), price DOUBLE PRECISION)");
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
    std::string sql = db::InsertSQL(dialect_, table_, {"name", "price"}, "id_");
    std::vector<Value> values = {std::move(name), price};
    auto key = db::ExecuteInsert(dialect_, *pool_, sql, values, "id_");
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().detail());
    if (!key.ok()) return -1;
    EXPECT_TRUE(std::holds_alternative<int64_t>(key.value()));
    return std::holds_alternative<int64_t>(key.value()) ? std::get<int64_t>(key.value()) : -1;
  }
  const std::string& dialect() const { return GetParam().dialect; }

  testing_support::TempDir dir_;
  Dialect dialect_ = Dialect::kPostgreSQL;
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

INSTANTIATE_TEST_SUITE_P(Live, DbAccess, ::testing::ValuesIn(testing_support::kLiveDatabases),
                         [](const auto& info) { return info.param.dialect; });

TEST(DbAccessPostgres, KilledConnectionIsReplacedOnTheNextStatement) {
  const Database pg{"postgres"};
  SKIP_WITHOUT_LIVE(pg);
  db::Pool pool(db::DriverConnector(Dialect::kPostgreSQL, pg.Settings()).value());
  db::Pool killer(db::DriverConnector(Dialect::kPostgreSQL, pg.Settings()).value());
  auto pid = db::QueryValue(pool, "SELECT pg_backend_pid()", {});
  ASSERT_TRUE(pid.ok());
  auto killed = db::QueryValue(killer, "SELECT pg_terminate_backend(CAST(? AS INTEGER), 10000)",
                               std::vector<Value>{*pid.value()});
  ASSERT_TRUE(killed.ok()) << killed.error().detail();
  EXPECT_EQ(killed.value(), "true");
  auto next = db::QueryValue(pool, "SELECT pg_backend_pid()", {});
  ASSERT_TRUE(next.ok()) << next.error().detail();
  EXPECT_NE(next.value(), pid.value());
  EXPECT_EQ(pool.GetStats().open, 1);
}

}  // namespace

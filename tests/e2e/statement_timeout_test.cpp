// A table locked by another session of the database: with db_statement_timeout_seconds set,
// requests on it fail after that time instead of waiting for the lock, and succeed again
// once it is released. On every live database.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "db/backends/sqlite_connection.h"
#include "db/database.h"
#include "server_fixture.h"

namespace {

using testing_support::Database;
using testing_support::HttpReply;
using testing_support::Server;
using testing_support::TempDir;

const std::string kTable = "locked_" + std::to_string(::getpid());
const std::string kToken = "timeout-test-token";

// What the other session runs to keep readers and writers of the table out, and to let
// them in again.
struct LockStatements {
  std::vector<std::string> take;
  std::string release;
};

LockStatements lockOf(const std::string& dialect) {
  if (dialect == "postgres") {
    return {{"BEGIN", "LOCK TABLE " + kTable + " IN ACCESS EXCLUSIVE MODE"}, "ROLLBACK"};
  }
  if (dialect == "mysql") return {{"LOCK TABLES " + kTable + " WRITE"}, "UNLOCK TABLES"};
  return {{"BEGIN EXCLUSIVE"}, "ROLLBACK"};  // the whole file, in its rollback-journal mode
}

class StatementTimeout : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LIVE(GetParam());
    const std::string& dialect = GetParam().dialect;
    const std::string file = (dir_.path() / "test.db").string();
    auto connector = db::DriverConnector(db::ParseDialect(dialect), GetParam().Settings(file));
    ASSERT_TRUE(connector.ok()) << connector.error().detail();
    // On SQLite a connection of its own, whose statements run on it, so that its
    // transaction stays open; a pool's connections hand their writes to a shared one.
    auto opened = dialect == "sqlite" ? db::OpenSqlite(file) : connector.value()();
    ASSERT_TRUE(opened.ok()) << opened.error().detail();
    holder_ = std::move(opened).value();
    // A database file made by tablegate uses write-ahead logging, under which no lock keeps
    // readers out; the rollback journal lets the lock below do so.
    if (dialect == "sqlite") exec("PRAGMA journal_mode = DELETE");
    exec("DROP TABLE IF EXISTS " + kTable);
    const std::string key = dialect == "sqlite"     ? "INTEGER PRIMARY KEY"
                            : dialect == "postgres" ? "BIGSERIAL PRIMARY KEY"
                                                    : "BIGINT AUTO_INCREMENT PRIMARY KEY";
    exec("CREATE TABLE " + kTable + " (id_ " + key + ", name VARCHAR(20))");
    exec("INSERT INTO " + kTable + " (name) VALUES ('one')");  // key 1
    server_ = std::make_unique<Server>(
        dir_,
        "jwt_secret = s\nCopyRequestBody = true\nlanguage = EN\napi_token = " + kToken +
            "\ndb_statement_timeout_seconds = 1\n" + GetParam().ConfLines(),
        R"({")" + kTable + R"(": {"columns": ["id_", "name"], "allow_post": 1}})");
    ASSERT_TRUE(server_->Ready()) << dir_.Read("logs/app.log");
  }
  void TearDown() override {
    server_.reset();
    if (holder_) {
      (void)holder_->Exec(lockOf(GetParam().dialect).release, {});
      (void)holder_->Exec("DROP TABLE IF EXISTS " + kTable, {});
    }
  }
  void exec(const std::string& sql) {
    auto done = holder_->Exec(sql, {});
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().detail();
  }
  HttpReply send(const std::string& method, const std::string& path,
                 const std::optional<std::string>& body = std::nullopt) const {
    return server_->Send(
        method, "/api/v1/" + kTable + path,
        {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}}, body);
  }

  TempDir dir_;
  db::ConnectionPtr holder_;  // the other session, which takes the lock
  std::unique_ptr<Server> server_;
};

TEST_P(StatementTimeout, LockedTableFailsAfterTheTimeoutAndRecovers) {
  const LockStatements lock = lockOf(GetParam().dialect);
  for (const std::string& sql : lock.take) exec(sql);

  // The HTTP client gives up after 15 s: a request waiting for the lock would fail here.
  HttpReply listed = send("GET", "");
  EXPECT_EQ(listed.status, 500) << listed.error;
  EXPECT_EQ(listed.body, R"({"error":"Error counting records","success":false})");
  HttpReply created = send("POST", "", R"({"name":"two"})");
  EXPECT_EQ(created.status, 500) << created.error;
  EXPECT_EQ(created.body, R"({"error":"Failed to save to database","success":false})");

  exec(lock.release);
  HttpReply after = send("GET", "/1");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(send("POST", "", R"({"name":"two"})").status, 201);
}

INSTANTIATE_TEST_SUITE_P(, StatementTimeout, ::testing::ValuesIn(testing_support::kLiveDatabases),
                         [](const auto& info) { return info.param.dialect; });

}  // namespace

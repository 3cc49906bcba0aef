// GET /api/v1/raw on the real binary: the checks in their order, the rows as Records with
// their count, and statements that would write refused by the database, run against
// SQLite, PostgreSQL and MariaDB. Tables and functions carry the process id in their names
// so that parallel runs on the shared servers keep apart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "db/database.h"
#include "db/records.h"
#include "server_fixture.h"

namespace {

using testing_support::Database;
using testing_support::HttpReply;
using testing_support::Server;
using testing_support::TempDir;

const std::string kSuffix = "_" + std::to_string(::getpid());
const std::string kTable = "goods" + kSuffix;
const std::string kWriter = "bump" + kSuffix;  // a function that inserts a row
const std::string kToken = "raw-test-token";
const std::string kTables = R"({")" + kTable + R"(": {"columns": ["id_", "name", "secret"],
                                                    "hidden": ["secret"]}})";

std::string errorBody(const std::string& text) {
  std::string body = R"({"error":")";
  body.append(text).append(R"(","success":false})");
  return body;
}

const std::string kRequired = errorBody("Parameter 'q' (SQL query) is required");
const std::string kOnlySelect = errorBody("Only SELECT queries are allowed (no ';')");
const std::string kQueryError = errorBody("Error executing SQL query");

// Every byte but the unreserved ones percent-encoded.
std::string urlEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Replaces every {t} with the table's name.
std::string expand(std::string text) {
  for (size_t at = text.find("{t}"); at != std::string::npos; at = text.find("{t}", at)) {
    text.replace(at, 3, kTable);
  }
  return text;
}

std::vector<std::string> schema(const std::string& dialect) {
  std::vector<std::string> sql = {
      "CREATE TABLE " + kTable +
          " (id_ INTEGER PRIMARY KEY, name VARCHAR(50), stock BIGINT, secret VARCHAR(20))",
      "INSERT INTO " + kTable +
          " (id_, name, stock, secret) VALUES (1, 'Desk Lamp', 3, 'k1'), (2, 'Shade', NULL, 'k2')",
  };
  if (dialect == "postgres") {
    sql.push_back("CREATE FUNCTION " + kWriter +
                  "() RETURNS integer LANGUAGE sql AS 'INSERT INTO " + kTable +
                  " (id_, name) VALUES (99, ''x'') RETURNING 1'");
  } else if (dialect == "mysql") {
    sql.push_back("CREATE FUNCTION " + kWriter +
                  "() RETURNS INT NOT DETERMINISTIC MODIFIES SQL DATA BEGIN INSERT INTO " + kTable +
                  " (id_, name) VALUES (99, 'x'); RETURN 1; END");
  }
  return sql;
}

// The database with its tables and a server on it, kept for the whole suite.
struct Live {
  std::string failure;  // why it is not usable; empty when it is
  TempDir dir;
  std::unique_ptr<db::Pool> pool;
  std::unique_ptr<Server> server;

  void dropAll(const std::string& dialect) {
    (void)pool->Exec("DROP TABLE IF EXISTS " + kTable, {});
    (void)pool->Exec("DROP TABLE IF EXISTS " + kTable + "_copy", {});
    if (dialect != "sqlite") (void)pool->Exec("DROP FUNCTION IF EXISTS " + kWriter, {});
  }
};

std::unique_ptr<Live> startLive(const std::string& dialect) {
  auto live = std::make_unique<Live>();
  auto connector =
      db::DriverConnector(db::ParseDialect(dialect),
                          Database{dialect}.Settings((live->dir.path() / "test.db").string()));
  if (!connector.ok()) {
    live->failure = connector.error().detail();
    return live;
  }
  live->pool = std::make_unique<db::Pool>(std::move(connector).value());
  live->dropAll(dialect);
  for (const auto& sql : schema(dialect)) {
    auto r = live->pool->Exec(sql, {});
    if (!r.ok()) {
      live->failure = sql + ": " + r.error().detail();
      return live;
    }
  }
  std::string conf =
      "jwt_secret = s\nlanguage = EN\nallow_raw_query = true\napi_token = " + kToken + "\n" +
      Database{dialect}.ConfLines();
  live->server = std::make_unique<Server>(live->dir, conf, kTables);
  if (!live->server->Ready()) {
    live->failure = "the server did not start: ";
    live->failure.append(live->server->process().Stderr());
  }
  return live;
}

class RawQuery : public ::testing::TestWithParam<Database> {
 protected:
  static std::map<std::string, std::unique_ptr<Live>>& lives() {
    static std::map<std::string, std::unique_ptr<Live>> m;
    return m;
  }
  static void TearDownTestSuite() {
    for (auto& [dialect, live] : lives()) {
      live->server.reset();
      if (live->pool) live->dropAll(dialect);
    }
    lives().clear();
  }
  void SetUp() override {
    SKIP_WITHOUT_LIVE(GetParam());
    auto& live = lives()[dialect()];
    if (!live) live = startLive(dialect());
    ASSERT_TRUE(live->failure.empty()) << live->failure;
    live_ = live.get();
  }
  const std::string& dialect() const { return GetParam().dialect; }

  // GET /api/v1/raw with "q" set to `q` (left out when null), with the static token.
  HttpReply raw(const char* q) const {
    std::string target = "/api/v1/raw";
    if (q != nullptr) target.append("?q=").append(urlEncode(expand(q)));
    return live_->server->Send("GET", target, {{"Authorization", "Bearer " + kToken}});
  }

  struct Exchange {
    const char* q;  // null: no parameter
    int status;
    std::string reply;
  };
  void expectExchanges(const std::vector<Exchange>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.q != nullptr ? expand(c.q) : "(no q)");
      HttpReply r = raw(c.q);
      EXPECT_EQ(r.status, c.status) << r.error;
      EXPECT_EQ(r.body, c.reply);
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    }
  }

  Live* live_ = nullptr;
};

TEST_P(RawQuery, ChecksComeBeforeTheDatabase) {
  expectExchanges({
      {nullptr, 400, kRequired},
      {"", 400, kRequired},
      {" \t\n ", 400, kRequired},
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\x83", 400, kRequired},  // no-break, ideographic, em spaces
      {"SELECT* FROM {t}", 400, kOnlySelect},
      {"WITH a AS (SELECT 1 AS x) SELECT x FROM a", 400, kOnlySelect},
      {"EXPLAIN SELECT 1", 400, kOnlySelect},
      {"(SELECT 1)", 400, kOnlySelect},
      {"DELETE FROM {t}", 400, kOnlySelect},
      {"SELECT 1 AS x;", 400, kOnlySelect},
      {"SELECT ';' AS x", 400, kOnlySelect},
  });
}

TEST_P(RawQuery, RowsAreRecordsWithTheirCount) {
  expectExchanges({
      {"select id_, name from {t} order by id_", 200,
       R"({"count":2,"data":[{"id_":"1","name":"Desk Lamp"},{"id_":"2","name":"Shade"}],)"
       R"("success":true})"},
      {"\xe2\x80\x83 SELECT\n\tname,\r\n stock FROM {t} WHERE id_ = 2\xc2\xa0", 200,
       R"({"count":1,"data":[{"name":"Shade","stock":null}],"success":true})"},
      // Hidden columns of the table definitions play no part here.
      {"SELECT secret FROM {t} WHERE id_ = 1", 200,
       R"({"count":1,"data":[{"secret":"k1"}],"success":true})"},
      {"SELECT name FROM {t} WHERE id_ = 7", 200, R"({"count":0,"data":[],"success":true})"},
      // Of two columns named alike, the later one's value stays.
      {"SELECT name AS a, stock AS a FROM {t} WHERE id_ = 1", 200,
       R"({"count":1,"data":[{"a":"3"}],"success":true})"},
      {"SELECT COUNT(*) AS n FROM {t}", 200, R"({"count":1,"data":[{"n":"2"}],"success":true})"},
      {"SELECT nosuch FROM {t}", 500, kQueryError},
      {"SELECT id_ FROM {t} WHERE id_ = ?", 500, kQueryError},
  });
}

// Markers are numbered on PostgreSQL only, where a "?" in a literal becomes "$1".
TEST_P(RawQuery, QuestionMarkInALiteral) {
  std::string mark = dialect() == "postgres" ? "$1" : "?";
  expectExchanges({
      {"SELECT '?' AS m", 200, R"({"count":1,"data":[{"m":")" + mark + R"("}],"success":true})"},
  });
}

TEST_P(RawQuery, StatementsThatWouldWriteAreRefusedByTheDatabase) {
  if (dialect() == "sqlite") GTEST_SKIP() << "no SELECT writes on SQLite; see DbAccess";
  const std::string writer = "SELECT " + kWriter + "() AS n";
  const std::string into = "SELECT * INTO {t}_copy FROM {t}";
  std::vector<Exchange> cases = {{writer.c_str(), 500, kQueryError}};
  if (dialect() == "postgres") cases.push_back({into.c_str(), 500, kQueryError});
  expectExchanges(cases);

  auto count = db::QueryValue(*live_->pool, "SELECT COUNT(*) FROM " + kTable, {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), "2");
  EXPECT_FALSE(live_->pool->Exec("DROP TABLE " + kTable + "_copy", {}).ok())
      << "SELECT INTO created its table";
  // The database's refusal is in the log, not in the reply.
  std::string log = live_->dir.Read("logs/app.log");
  EXPECT_NE(log.find(dialect() == "postgres" ? "read-only transaction" : "READ ONLY transaction"),
            std::string::npos)
      << log;
}

// A statement can take what a rollback does not give back: a lock held by the session, a
// user variable. The connection it ran on is not lent again, so the next statement finds
// none of it.
TEST_P(RawQuery, NothingOutlivesTheStatement) {
  if (dialect() == "sqlite") GTEST_SKIP() << "a SELECT leaves nothing in a SQLite connection";
  // Locks are the server's, shared by every test run against it: named for this process.
  const std::string pid = std::to_string(::getpid());
  std::string take, look;
  if (dialect() == "postgres") {
    take = "SELECT pg_try_advisory_lock(" + pid + ") AS got, 5 AS v";
    look =
        "SELECT COUNT(*) AS got, NULL AS v FROM pg_locks WHERE locktype = 'advisory' AND "
        "pid = pg_backend_pid()";
  } else {
    take = "SELECT GET_LOCK('{t}', 0) AS got, @tg_raw := 5 AS v";
    look = "SELECT IS_USED_LOCK('{t}') <=> CONNECTION_ID() AS got, @tg_raw AS v";
  }
  const std::string taken = dialect() == "postgres" ? "true" : "1";
  expectExchanges({
      {take.c_str(), 200,
       R"({"count":1,"data":[{"got":")" + taken + R"(","v":"5"}],"success":true})"},
      {look.c_str(), 200, R"({"count":1,"data":[{"got":"0","v":null}],"success":true})"},
  });
}

INSTANTIATE_TEST_SUITE_P(Live, RawQuery, ::testing::ValuesIn(testing_support::kLiveDatabases),
                         [](const auto& info) { return info.param.dialect; });

// Without allow_raw_query every request is refused, with or without a statement.
TEST(RawQueryOff, EveryRequestIsForbidden) {
  TempDir dir;
  Server server(dir,
                "jwt_secret = s\napi_token = " + kToken + "\n" + Database{"sqlite"}.ConfLines(),
                kTables);
  ASSERT_TRUE(server.Ready()) << server.process().Stderr();
  for (const char* target : {"/api/v1/raw", "/api/v1/raw?q=SELECT%201", "/api/v1/raw?q=%3B"}) {
    SCOPED_TRACE(target);
    HttpReply r = server.Send("GET", target, {{"Authorization", "Bearer " + kToken}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"raw_query_disabled","success":false})");
  }
}

// In a run mode other than prod the reply is indented, the count first as in every reply.
TEST(RawQueryIndented, CountComesFirst) {
  TempDir dir;
  Server server(dir,
                "runmode = dev\njwt_secret = s\nallow_raw_query = true\napi_token = " + kToken +
                    "\n" + Database{"sqlite"}.ConfLines(),
                kTables);
  ASSERT_TRUE(server.Ready()) << server.process().Stderr();
  HttpReply r = server.Send("GET", "/api/v1/raw?q=SELECT%201%20AS%20n%2C%20NULL%20AS%20e",
                            {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\n  \"count\": 1,\n  \"data\": [\n    {\n      \"e\": null,\n      \"n\": \"1\"\n"
            "    }\n  ],\n  \"success\": true\n}");
}

}  // namespace

// The resource handlers run in-process on a real SQLite database whose connections fail
// one chosen statement: every failure gives its own error reply, and no failure keeps a
// connection lent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/dynamic_controller.h"
#include "db/backends/sqlite_connection.h"
#include "fault_connection.h"
#include "temp_dir.h"

namespace {

using controllers::Context;
using controllers::DynamicController;
using controllers::PathParam;
using testing_support::FaultConnection;
using testing_support::FaultPlan;

using Operation = void (*)(Context&);

struct Reply {
  unsigned status;
  std::string body;
};

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = (dir_.path() / "handlers.db").string();
    // Opened directly, outside the pool and its fault plan, so building the table can't use up the
    // statement a case wants to fail. The data stays in the file, where the pool's own connections
    // find it.
    auto setup = db::OpenSqlite(path);
    ASSERT_TRUE(setup.ok()) << setup.error().detail();
    for (const char* sql :
         {"CREATE TABLE items (id_ INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, price REAL)",
          "INSERT INTO items (name, price) VALUES ('lamp', 10)"}) {
      auto done = setup.value()->Exec(sql, {});
      ASSERT_TRUE(done.ok()) << done.error().detail();
    }

    services_.dialect = db::Dialect::kSQLite;
    services_.catalogue = messages::Catalogue(messages::BuiltinTexts(), "EN");
    auto tables = models::ParseTables(
        R"({"items": {"columns": ["id_", "name", "price"], "allow_post": 1, "allow_put": 1,
                      "allow_delete": 1}})",
        "tables.json");
    ASSERT_TRUE(tables.ok()) << tables.error().detail();
    services_.registry = models::Registry(std::move(tables).value());
    // The factory keeps copies of the path and of the shared pointer, so each connection it opens
    // is given the same plan object that the tests edit through plan_.
    services_.pool =
        std::make_unique<db::Pool>([path, plan = plan_]() -> base::Result<db::ConnectionPtr> {
          auto real = db::OpenSqlite(path);
          if (!real.ok()) return real.error();
          return db::ConnectionPtr(
              std::make_unique<FaultConnection>(std::move(real).value(), plan));
        });
  }

  Reply call(Operation op, const std::string& query, const std::string& body, bool with_id) {
    http::Request req;
    req.query = http::QueryParams::Parse(query);
    req.body = body;
    http::Response res;
    std::vector<PathParam> params = {{"table", "items"}};
    // The lamp is the first row of a new AUTOINCREMENT table, so its id is 1.
    if (with_id) params.emplace_back("id", "1");
    Context ctx{services_, req, res, params};
    op(ctx);
    return {res.result_int(), res.body()};
  }

  // Declared first, hence destroyed last: the pool in services_ goes before the directory that
  // holds its database.
  testing_support::TempDir dir_;
  std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
  controllers::Services services_;
};

// The text goes in unescaped, so it must hold no quote or backslash.
std::string errorBody(const std::string& text) {
  return R"({"error":")" + text + R"(","success":false})";
}

TEST_F(Handlers, AFailingStatementGivesItsReplyAndReturnsItsLease) {
  struct Case {
    const char* name;
    Operation op;
    const char* query;
    const char* body;
    bool with_id;
    // Counted from 1 within a request. A plain list counts first and fetches its page second, so 1
    // and 2 reach different errors; the distinct list already fetches with its first statement.
    int fail_at;
    const char* error;
  } cases[] = {
      {"count", DynamicController::Get, "", "", false, 1, "Error counting records"},
      {"page", DynamicController::Get, "", "", false, 2, "Error fetching data"},
      {"distinct", DynamicController::Get, "distinct=name", "", false, 1, "Error fetching data"},
      {"read", DynamicController::GetOne, "", "", true, 1, "Error fetching data"},
      {"create", DynamicController::Post, "", R"({"name": "desk"})", false, 1,
       "Failed to save to database"},
      {"update", DynamicController::Put, "", R"({"price": 3})", true, 1, "Error updating record"},
      {"delete", DynamicController::Delete, "", "", true, 1, "Error deleting record"},
  };
  for (const Case& c : cases) {
    for (bool breaks : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (breaks ? ", connection broken" : ""));
      // The plan outlives each run. Without this reset the statements of earlier requests would be
      // counted in, and fail_at would hit another statement or none.
      plan_->statements = 0;
      plan_->fail_at = c.fail_at;
      plan_->breaks = breaks;
      Reply got = call(c.op, c.query, c.body, c.with_id);
      EXPECT_EQ(got.status, 500u);
      EXPECT_EQ(got.body, errorBody(c.error));

      db::Pool::Stats stats = services_.pool->GetStats();
      EXPECT_EQ(stats.idle, stats.open) << "a connection is still lent";
      // A broken connection must be dropped, not put back, which leaves 0 open; after a plain
      // statement error the one connection is kept for reuse.
      EXPECT_EQ(stats.open, breaks ? 0 : 1);

      // The pool serves the next request as before.
      plan_->fail_at = 0;
      // After a break the pool has to open a new connection for this. Finding the lamp also shows
      // that the failed delete removed nothing.
      Reply next = call(DynamicController::GetOne, "", "", true);
      EXPECT_EQ(next.status, 200u) << next.body;
      EXPECT_NE(next.body.find(R"("name":"lamp")"), std::string::npos) << next.body;
    }
  }
}

}  // namespace

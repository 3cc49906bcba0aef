// A database that keeps every worker waiting: requests that need no database (no route, a
// method the server does not know, a cross-origin preflight) are still answered, before
// the waiting ones, and so are the admin port's metrics. On the test PostgreSQL, with
// pg_sleep through the raw query endpoint.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.h"
#include "server_fixture.h"
#include "slow_request.h"

namespace {

using testing_support::Database;
using testing_support::HttpReply;
using testing_support::RawConnection;
using testing_support::Server;
using testing_support::TempDir;

const std::string kToken = "busy-test-token";

TEST(BusyDatabase, RequestsThatNeedNoDatabaseAreAnsweredWhileEveryWorkerWaits) {
  const Database postgres{"postgres"};
  SKIP_WITHOUT_LIVE(postgres);
  TempDir dir;
  const unsigned short admin_port = testing_support::FreePort();
  // One pooled connection: one worker sleeps in the database and the other four wait for
  // the connection. A second's shutdown leaves them behind when the test ends.
  Server server(dir,
                "jwt_secret = s\nlanguage = EN\nallow_raw_query = true\napi_token = " + kToken +
                    "\ndb_max_open_conns = 1\nShutdownTimeout = 1\nAdminPort = " +
                    std::to_string(admin_port) + "\n" + postgres.ConfLines(),
                R"({"busy_items": {"columns": ["id_"]}})");
  ASSERT_TRUE(server.Ready()) << dir.Read("logs/app.log");
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(testing_support::SendSleep(server.port(), kToken, 20, "busy_test"));
  }
  ASSERT_TRUE(testing_support::AwaitRunning("busy_test"));

  struct {
    const char* request;
    unsigned status;
  } cases[] = {
      {"GET /api/v1/busy_items/1/extra HTTP/1.1\r\nAuthorization: Bearer busy-test-token\r\n", 404},
      {"BREW /api/v1/busy_items HTTP/1.1\r\n", 405},
      {"GET /nowhere HTTP/1.1\r\n", 404},
      {"OPTIONS /api/v1/busy_items HTTP/1.1\r\nOrigin: http://a.example\r\n"
       "Access-Control-Request-Method: GET\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(server.port(), std::chrono::seconds(10));
    ASSERT_FALSE(conn.Write(std::string(c.request) + "Host: h\r\n\r\n"));
    HttpReply reply = conn.Read();
    EXPECT_EQ(reply.status, c.status) << reply.error;
  }
  // The metrics show the one connection lent and, soon, the four requests waiting for it.
  std::string metrics;
  for (int i = 0; i < 100; ++i) {
    HttpReply scrape = testing_support::HttpSend(admin_port, "GET", "/metrics");
    ASSERT_EQ(scrape.status, 200) << scrape.error;
    metrics = scrape.body;
    if (metrics.find("\ntablegate_db_lease_waits_total 4\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(metrics.find("\ntablegate_db_connections_in_use 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\ntablegate_db_lease_waits_total 4\n"), std::string::npos) << metrics;
  // Answered before the first of the sleeping requests.
  EXPECT_TRUE(testing_support::AwaitRunning("busy_test"));
}

}  // namespace

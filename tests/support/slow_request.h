#pragma once
// Requests that keep a server busy in PostgreSQL: a raw query of pg_sleep, and a wait until
// the database runs it. For a server on the test PostgreSQL with the raw endpoint on.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "db/database.h"
#include "db/records.h"
#include "raw_connection.h"
#include "server_fixture.h"

namespace testing_support {

// Sends GET /api/v1/raw for "SELECT pg_sleep(seconds) AS <marker>" with `token`, without
// waiting for the reply; the connection reads it later.
inline std::unique_ptr<RawConnection> SendSleep(unsigned short port, const std::string& token,
                                                int seconds, const std::string& marker) {
  auto conn = std::make_unique<RawConnection>(port);
  EXPECT_FALSE(conn->Write("GET /api/v1/raw?q=SELECT%20pg_sleep(" + std::to_string(seconds) +
                           ")%20AS%20" + marker + " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
                           token + "\r\n\r\n"));
  return conn;
}

// Waits until `count` statements naming `marker` run in the test PostgreSQL; false if they
// do not within 5 s.
inline bool AwaitRunning(const std::string& marker, int count = 1) {
  auto connector = db::DriverConnector(db::Dialect::kPostgreSQL, Database{"postgres"}.Settings());
  if (!connector.ok()) return false;
  db::Pool pool(std::move(connector).value());
  for (int i = 0; i < 500; ++i) {
    auto running = db::QueryValue(pool,
                                  "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" +
                                      marker + "%' AND pid <> pg_backend_pid()",
                                  {});
    if (!running.ok()) return false;
    if (running.value() && std::stoi(*running.value()) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testing_support

// Stopping the server as an operator or an orchestrator does. On SIGTERM a request in
// flight still gets its reply while new connections are refused, and the process exits 0
// once it is answered; a request that outlasts ShutdownTimeout is left behind; a second
// signal ends the process at once. The slow request is PostgreSQL's pg_sleep, through the
// raw query endpoint.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "raw_connection.h"
#include "server_fixture.h"
#include "slow_request.h"

namespace {

using testing_support::Database;
using testing_support::HttpReply;
using testing_support::RawConnection;
using testing_support::Server;
using testing_support::TempDir;
using namespace std::chrono_literals;

const std::string kToken = "stop-test-token";

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_LIVE(kPostgres); }

  void start(int shutdown_timeout) {
    server_ = std::make_unique<Server>(
        dir_,
        "jwt_secret = s\nlanguage = EN\nallow_raw_query = true\napi_token = " + kToken +
            "\nShutdownTimeout = " + std::to_string(shutdown_timeout) + "\n" +
            kPostgres.ConfLines(),
        R"({"stop_items": {"columns": ["id_"]}})");
    ASSERT_TRUE(server_->Ready()) << dir_.Read("logs/app.log");
  }

  // Sends a request that sleeps `seconds` in the database, and returns once the database
  // runs it.
  std::unique_ptr<RawConnection> sendSlow(int seconds) {
    const std::string marker = "stop_test_" + std::to_string(seconds);
    auto conn = testing_support::SendSleep(server_->port(), kToken, seconds, marker);
    EXPECT_TRUE(testing_support::AwaitRunning(marker));
    return conn;
  }

  // Waits until the server refuses connections; false if it still takes them after 5 s.
  bool refusesConnections() {
    for (int i = 0; i < 500; ++i) {
      if (RawConnection(server_->port()).error() == boost::asio::error::connection_refused) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  const Database kPostgres{"postgres"};
  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(Shutdown, TheRequestInFlightIsAnsweredAndNewConnectionsRefused) {
  start(10);
  RawConnection idle(server_->port());
  ASSERT_EQ(idle.Get("/health").status, 200);
  auto slow = sendSlow(1);

  ASSERT_EQ(::kill(server_->process().pid(), SIGTERM), 0);
  EXPECT_TRUE(refusesConnections());
  EXPECT_EQ(idle.NextRead(), boost::asio::error::eof);  // closed while it waited
  HttpReply reply = slow->Read();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_NE(reply.body.find("stop_test_1"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.Header("connection"), "close");

  EXPECT_EQ(server_->Wait(), 0) << server_->process().Stderr();
  std::string log = dir_.Read("logs/app.log");
  EXPECT_NE(log.find("[HTTP] stopped on SIGTERM in "), std::string::npos) << log;
  EXPECT_NE(log.find("every request in flight answered, database connections closed"),
            std::string::npos)
      << log;
}

TEST_F(Shutdown, ARequestThatOutlastsTheShutdownTimeoutIsLeftBehind) {
  start(1);
  auto slow = sendSlow(30);
  // Waiting for the request would take longer than Stop waits.
  EXPECT_EQ(server_->Stop(), 0) << server_->process().Stderr();
  EXPECT_EQ(slow->Read().status, 0);  // closed unanswered
  std::string log = dir_.Read("logs/app.log");
  EXPECT_NE(log.find("[HTTP] stopped on SIGTERM after "), std::string::npos) << log;
  EXPECT_NE(log.find("1 requests still being handled"), std::string::npos) << log;
}

TEST_F(Shutdown, ASecondSignalEndsTheProcessAtOnce) {
  start(60);
  auto slow = sendSlow(20);
  ASSERT_EQ(::kill(server_->process().pid(), SIGTERM), 0);
  ASSERT_TRUE(refusesConnections());
  ASSERT_EQ(::kill(server_->process().pid(), SIGINT), 0);
  EXPECT_EQ(server_->Wait(), 128 + SIGINT);
  std::string log = dir_.Read("logs/app.log");
  EXPECT_NE(log.find("[HTTP] SIGINT received while stopping: ending at once"), std::string::npos)
      << log;
}

}  // namespace

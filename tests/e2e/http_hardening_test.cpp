// The HTTP layer of the real binary at its edges: listening addresses and ports that start-up
// must resolve or refuse, the most connections open at once, and worker threads that cannot
// be started.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "manual_clock.h"
#include "raw_connection.h"
#include "server_fixture.h"

namespace {

using testing_support::HttpReply;
using testing_support::Process;
using testing_support::RawConnection;
using testing_support::Server;
using testing_support::TempDir;
namespace asio = boost::asio;

constexpr const char* kTables = R"({"products": {"columns": ["id_", "name"]}})";
const std::string kConf = "jwt_secret = s\ndb_type = sqlite\ndb_name = test.db\n";

bool closedByServer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(HttpHardening, ListensOnAHostName) {
  TempDir dir;
  Server server(dir, kConf + "HTTPAddr = localhost\n", kTables);
  ASSERT_TRUE(server.Ready()) << dir.Read("logs/app.log");
  EXPECT_EQ(server.Send("GET", "/health").status, 200);
  EXPECT_NE(dir.Read("logs/app.log").find("http server Running on http://localhost:"),
            std::string::npos);
}

TEST(HttpHardening, APortOutOfRangeStopsStartUp) {
  for (const char* port : {"0", "-1", "65536", "99999"}) {
    SCOPED_TRACE(port);
    TempDir dir;
    dir.Write("conf/app.conf", kConf + "HTTPAddr = 127.0.0.1\nHTTPPort = " + port + "\n");
    dir.Write("conf/tables.json", kTables);
    Process p(TABLEGATE_BINARY, dir.path());
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 1);
    std::string log = dir.Read("logs/app.log");
    std::string line = R"(\[C\] \[startup\.cpp:\d+\]  ListenAndServe:  listen tcp 127\.0\.0\.1:)";
    line.append(port).append(R"(: invalid port\n$)");
    EXPECT_TRUE(std::regex_search(log, std::regex(line))) << log;
  }
}

// The sum of the refusals that the log reports, and the number of lines reporting them.
std::pair<int, int> refusalsLogged(const std::string& log) {
  static const std::regex line(R"(\[HTTP\] (\d+) connections refused in the last second)");
  int sum = 0, lines = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    sum += std::stoi((*it)[1].str());
    ++lines;
  }
  return {sum, lines};
}

TEST(HttpHardening, ConnectionsBeyondTheMostAllowedAreClosedAndCounted) {
  TempDir dir;
  Server server(dir, kConf + "HTTPMaxConnections = 2\n", kTables);
  ASSERT_TRUE(server.Ready()) << dir.Read("logs/app.log");
  // Connections go away a moment after the client closes them, so a new one may be refused
  // for a while; every refusal is counted.
  int refused = 0;
  auto served = [&](std::optional<RawConnection>& conn) {
    conn.emplace(server.port(), std::chrono::seconds(5));
    if (conn->Get("/health").status == 200) return true;
    ++refused;
    return false;
  };
  std::optional<RawConnection> first, second, later;
  ASSERT_TRUE(testing_support::WaitFor([&] { return served(first); }));
  ASSERT_TRUE(testing_support::WaitFor([&] { return served(second); }));

  for (int i = 0; i < 3; ++i) {
    RawConnection beyond(server.port(), std::chrono::seconds(5));
    auto ec = beyond.NextRead();
    EXPECT_TRUE(closedByServer(ec)) << ec.message();
    ++refused;
  }
  EXPECT_EQ(first->Get("/health").status, 200);  // those already open go on

  first->Close();
  EXPECT_TRUE(testing_support::WaitFor([&] { return served(later); }));

  std::string log;
  EXPECT_TRUE(testing_support::WaitFor([&] {
    log = dir.Read("logs/app.log");
    return refusalsLogged(log).first >= refused;
  })) << log;
  auto [sum, lines] = refusalsLogged(log);
  EXPECT_EQ(sum, refused) << log;
  EXPECT_LE(lines, refused);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TABLEGATE_SANITIZED 1
#endif

// Each worker thread takes virtual memory for its stack. Under a limit, a pool of
// db_max_open_conns + 4 threads is capped at one that fits, and one that still cannot start
// stops start-up. (A sanitizer reserves far more virtual memory than such a limit.)
TEST(HttpHardening, WorkerThreadsAreBoundedAndTheirFailureStopsStartUp) {
#ifdef TABLEGATE_SANITIZED
  GTEST_SKIP() << "a sanitizer cannot run under a virtual memory limit";
#endif
  struct {
    const char* label;
    const char* max_open;
    const char* stack_kb;
    bool serves;
  } cases[] = {
      {"a pool far larger than the cap", "100000", "8192", true},
      {"stacks too large for the cap", "1000", "65536", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    unsigned short port = testing_support::FreePort();
    dir.Write("conf/app.conf", kConf + "HTTPAddr = 127.0.0.1\nHTTPPort = " + std::to_string(port) +
                                   "\ndb_max_open_conns = " + c.max_open + "\n");
    dir.Write("conf/tables.json", kTables);
    dir.Write("start.sh", std::string("#!/bin/sh\nulimit -s ") + c.stack_kb +
                              "\nulimit -v 4000000\nexec " + TABLEGATE_BINARY + "\n");
    std::filesystem::permissions(dir.path() / "start.sh", std::filesystem::perms::owner_all);
    Process p((dir.path() / "start.sh").string(), dir.path());
    if (c.serves) {
      EXPECT_TRUE(testing_support::WaitFor([&] {
        return RawConnection(port, std::chrono::seconds(5)).Get("/health").status == 200;
      })) << dir.Read("logs/app.log");
      continue;
    }
    EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 1);
    std::string log = dir.Read("logs/app.log");
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(\[C\] \[startup\.cpp:\d+\]  ListenAndServe:  start the worker threads: .+\n$)")))
        << log;
  }
}

}  // namespace

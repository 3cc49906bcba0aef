// The log output of the real binary: the request line of the run mode "dev", and a log
// file that cannot be opened.

#include <gtest/gtest.h>

#include <regex>

#include "server_fixture.h"

namespace {

using testing_support::Database;
using testing_support::HttpReply;
using testing_support::Server;
using testing_support::TempDir;

const std::string kTables = R"({"products": {"columns": ["name"]}})";

std::string conf(const std::string& lines) {
  return "jwt_secret = s\n" + lines + Database{"sqlite"}.ConfLines();
}

// Each request leaves one debug line in the run mode "dev", written when the level lets
// debug lines through: client, coloured status, time, match, coloured method, path, route.
TEST(LogOutput, RequestLineInTheRunModeDev) {
  struct Case {
    const char* settings;
    bool written;
  };
  const Case cases[] = {
      {"runmode = dev\nlog_level = 7\n", true},
      {"runmode = dev\nlog_level = 6\n", false},
      {"runmode = test\nlog_level = 7\n", false},
  };
  const std::regex health(
      R"(  \[D\] \[request_log\.cpp:\d+\]  \|      127\.0\.0\.1\|\x1b\[42m 200 \x1b\[0m\| {0,12}[0-9.]+(ns|µs|ms|s)\|   match\|\x1b\[44m GET     \x1b\[0m /health   r:/health\n)");
  const std::regex nothing(
      R"(\|       10\.9\.8\.7\|\x1b\[43m 404 \x1b\[0m\| {0,12}[0-9.]+(ns|µs|ms|s)\| nomatch\|\x1b\[46m POST    \x1b\[0m /nothing/here\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir dir;
    Server server(dir, conf(c.settings), kTables);
    ASSERT_TRUE(server.Ready()) << server.process().Stderr();
    EXPECT_EQ(server.Send("GET", "/health").status, 200);
    EXPECT_EQ(
        server.Send("POST", "/nothing/here", {{"X-Forwarded-For", "10.9.8.7, 10.0.0.1"}}).status,
        404);
    const std::string log = dir.Read("logs/app.log");
    EXPECT_EQ(std::regex_search(log, health), c.written) << log;
    EXPECT_EQ(std::regex_search(log, nothing), c.written) << log;
  }
}

// A log file that cannot be opened does not stop the server, but standard error names it
// with the reason, in every run mode.
TEST(LogOutput, UnusableLogFileIsReportedOnStandardError) {
  for (const char* settings : {"", "runmode = prod\n", "runmode = dev\n"}) {
    SCOPED_TRACE(settings);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "logs/app.log");
    Server server(dir, conf(settings), kTables);
    ASSERT_TRUE(server.Ready()) << server.process().Stderr();
    EXPECT_EQ(server.Send("GET", "/health").status, 200);
    EXPECT_EQ(server.process().Stderr(),
              "the log file logs/app.log cannot be used: open logs/app.log: Is a directory\n");
  }
}

}  // namespace

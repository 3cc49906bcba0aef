#pragma once
// Starts the real tablegate binary in a scratch directory, on a free loopback port, against
// one of the live databases, and stops it when the test ends as an operator would, with
// SIGTERM, expecting an orderly stop with exit status 0. (In a sanitized build the leak
// check then runs on the server's exit, and a leak fails the status.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "db/connection_settings.h"
#include "http_client.h"
#include "process.h"
#include "temp_dir.h"

namespace testing_support {

// One live database. The server addresses of PostgreSQL and MariaDB come from the
// environment that scripts/with-test-databases sets; a test that needs one is skipped
// when it is missing (SKIP_WITHOUT_LIVE).
struct Database {
  std::string dialect;  // "sqlite", "postgres" or "mysql"

  std::string EnvPrefix() const {
    return dialect == "postgres" ? "TABLEGATE_TEST_PG_" : "TABLEGATE_TEST_MYSQL_";
  }
  std::string Env(const char* key) const {
    const char* v = std::getenv((EnvPrefix() + key).c_str());
    return std::string(v ? v : "");
  }

  // Why the database cannot be used here; empty when it can.
  std::string Missing() const {
    if (dialect == "sqlite" || !Env("HOST").empty()) return "";
    return "the " + dialect + " test server is not configured (" + EnvPrefix() +
           "HOST is unset); run the test under scripts/with-test-databases";
  }

  // The connection fields of the database; SQLite uses `sqlite_path`.
  db::ConnectionSettings Settings(const std::string& sqlite_path = "") const {
    if (dialect == "sqlite") return {"", "", "", "", sqlite_path};
    return {Env("HOST"), Env("PORT"), Env("USER"), Env("PASSWORD"), Env("DB")};
  }

  // The configuration lines that point the server at the database; empty when it is
  // missing.

  // Empty when the server's address is missing from the environment.
  std::string ConfLines() const {
    if (dialect == "sqlite") return "db_type = sqlite\ndb_name = test.db\n";
    auto env = [&](const char* key) { return Env(key); };
    if (env("HOST").empty()) return "";
    return "db_type = " + dialect + "\ndb_server = " + env("HOST") + "\ndb_port = " + env("PORT") +
           "\ndb_user = " + env("USER") + "\ndb_password = " + env("PASSWORD") +
           "\ndb_name = " + env("DB") + "\n";
  }
};

// Skips the running test when `database` is not available.
#define SKIP_WITHOUT_LIVE(database)                                                \
  do {                                                                             \
    if (std::string why = (database).Missing(); !why.empty()) GTEST_SKIP() << why; \
  } while (false)

inline void PrintTo(const Database& d, std::ostream* os) {
  *os << d.dialect;
}

inline const Database kLiveDatabases[] = {{"sqlite"}, {"postgres"}, {"mysql"}};

class Server {
 public:
  // Writes conf/app.conf from `conf` plus the port, and conf/tables.json, and starts the
  // binary. Ready() tells whether it answered.
  Server(const TempDir& dir, const std::string& conf, const std::string& tables)
      : port_(FreePort()) {
    dir.Write("conf/app.conf",
              "HTTPAddr = 127.0.0.1\nHTTPPort = " + std::to_string(port_) + "\n" + conf);
    dir.Write("conf/tables.json", tables);
    process_.emplace(TABLEGATE_BINARY, dir.path());
    for (int i = 0; i < 200; ++i) {
      HttpConnection c(port_);
      if (c.Send("GET", "/health").status != 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  ~Server() {
    if (stopped_) return;
    int status = Stop();
    EXPECT_EQ(status, 0) << "the server did not stop in order on SIGTERM:\n" << process_->Stderr();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Ready() const { return ready_; }
  unsigned short port() const { return port_; }
  Process& process() { return *process_; }

  // Sends SIGTERM and answers the exit status, as Process::Wait does; the server is then
  // left alone when the object goes away.
  int Stop() {
    stopped_ = true;
    return process_->Signal(SIGTERM);
  }
  // Waits for the server to end after a signal the test sent, and answers its exit status;
  // the server is then left alone when the object goes away.
  int Wait() {
    stopped_ = true;
    return process_->Wait();
  }

  HttpReply Send(const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers = {},
                 const std::optional<std::string>& body = std::nullopt) const {
    return HttpSend(port_, method, target, headers, body);
  }

 private:
  unsigned short port_;
  std::optional<Process> process_;
  bool ready_ = false;
  bool stopped_ = false;
};

}  // namespace testing_support

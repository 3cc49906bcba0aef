// Start-up of the real binary in a scratch directory: exit statuses and log lines.

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace {

using testing_support::Database;
using testing_support::Process;
using testing_support::TempDir;

constexpr const char* kTables = R"({"products": {"columns": ["name"]}, "utilizatori": {}})";

struct Outcome {
  int status;
  std::string out, err, log;
};

class Startup : public ::testing::Test {
 protected:
  // Runs the server in the scratch directory, with TG_TEST_SECRET set unless `env` says
  // otherwise.
  Outcome run(std::map<std::string, std::optional<std::string>> env = {},
              std::optional<rlim_t> open_files = std::nullopt) {
    env.try_emplace("TG_TEST_SECRET", "s3cret");
    env.try_emplace("TG_TEST_UNSET", std::nullopt);
    Process p(TABLEGATE_BINARY, dir_.path(), env, open_files);
    int status = p.Wait();
    return {status, p.Stdout(), p.Stderr(), dir_.Read("logs/app.log")};
  }
  void conf(const std::string& text) { dir_.Write("conf/app.conf", text); }
  void tables(std::string_view json = kTables) { dir_.Write("conf/tables.json", json); }

  TempDir dir_;
};

// The message texts of the file lines, in order.
std::vector<std::string> messages(const std::string& log) {
  static const std::regex line(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[[MACEWNID]\] (\[[^\]]+:\d+\] )? (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    out.push_back(std::regex_match(l, m, line) ? m[2].str() : "UNPARSED: " + l);
  }
  return out;
}

// The scheduling policy (SCHED_OTHER 0, SCHED_BATCH 3, ...) of each thread of process `pid`.
std::vector<int> threadPolicies(pid_t pid) {
  std::vector<int> out;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty()) continue;  // the thread ended while the list was read
    // The fields after the name, which is in parentheses and may hold blanks, start at the
    // state (field 3); the policy is field 41.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 41; ++i) rest >> field;
    out.push_back(std::stoi(field));
  }
  return out;
}

bool hasLine(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

TEST_F(Startup, NoConfigurationStopsAtJwtSecret) {
  tables();  // the default table definitions file, but no conf/app.conf
  Outcome r = run();
  EXPECT_EQ(r.status, 1);
  // Without the file, lines carry no place: only the tag, two blanks and the text.
  EXPECT_TRUE(std::regex_search(
      r.log, std::regex(R"(  \[C\]  Cheie lipsa sau goala in app\.conf: 'jwt_secret'\n$)")))
      << r.log;
  EXPECT_TRUE(
      hasLine(r.out, "\x1b[1;35m[C]\x1b[0m  Cheie lipsa sau goala in app.conf: 'jwt_secret'"))
      << r.out;
  EXPECT_FALSE(hasLine(r.log, "Tip baza de date"));
}

TEST_F(Startup, UnreadableLineExitsWithStatus2) {
  conf("jwt_secret = x\n  this line is wrong  \n");
  Outcome r = run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "read the content error: \"this line is wrong\", should key = val\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));
}

TEST_F(Startup, SqliteRunsEveryStepAndServes) {
  testing_support::Server server(
      dir_,
      "runmode = dev\njwt_secret = s3cret\napi_token = ${TG_TEST_UNSET}\n"
      "db_type = sqlite\ndb_name = test.db\ndb_max_open_conns = many\ndb_max_idle_conns = -1\n"
      "db_conn_max_lifetime_minutes = 9\n",
      kTables);
  ASSERT_TRUE(server.Ready());
  std::string log = dir_.Read("logs/app.log");
  std::vector<std::string> want = {
      "Fisierul de mesaje 'conf/messages.json' nu a putut fi incarcat (open conf/messages.json: "
      "No such file or directory). Se folosesc mesajele implicite.",
      "Limbaj setat: RO",
      "Logger initializat cu succes.",
      "Tabele incarcate din 'conf/tables.json': 2 tabele.",
      "Middleware JWT initializat.",
      "[RateLimit] Activat: max 5 incercari esuate, blocare 300 secunde",
      "Tip baza de date: sqlite",
      "Connection pool configurat: max_open=25, max_idle=5, lifetime=9 min",
      "SUCCESS: Conexiune reusita la PostgreSQL!",
      "http server Running on http://127.0.0.1:" + std::to_string(server.port()),
  };
  auto got = messages(log);
  // The static token line stands between the JWT line and the dialect line only when the
  // variable is set, which it is not in this process's environment.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + std::min(got.size(), want.size())),
            want)
      << log;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "test.db"));
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(  \[I\] \[startup\.cpp:\d+\]  Tip baza de date: sqlite\n)")));
  EXPECT_TRUE(hasLine(server.process().Stdout(), "\x1b[1;34m[I]\x1b[0m [startup.cpp:"));
}

// Every thread of the server, those of the pool and the HTTP server included, runs under
// SCHED_BATCH by default on a database server and under the normal policy on SQLite; the
// setting says otherwise.
TEST_F(Startup, SchedulingPolicyOfEveryThread) {
  if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) {
    GTEST_SKIP() << "the tests run under another policy than the normal one, which is kept";
  }
  const Database postgres{"postgres"};
  struct Case {
    const char* name;
    std::string conf;
    int policy;
    bool live = false;  // needs the test PostgreSQL server
  };
  const std::string sqlite = "db_type = sqlite\ndb_name = test.db\n";
  const Case cases[] = {
      {"SQLite", sqlite, SCHED_OTHER},
      {"SQLite, sched_batch = true", sqlite + "sched_batch = true\n", SCHED_BATCH},
      {"PostgreSQL", postgres.ConfLines(), SCHED_BATCH, true},
      {"PostgreSQL, sched_batch = false", postgres.ConfLines() + "sched_batch = false\n",
       SCHED_OTHER, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.live && !postgres.Missing().empty()) continue;
    TempDir dir;
    testing_support::Server server(dir, "jwt_secret = s\n" + c.conf, kTables);
    ASSERT_TRUE(server.Ready()) << dir.Read("logs/app.log");
    const std::vector<int> policies = threadPolicies(server.process().pid());
    EXPECT_GT(policies.size(), 4u);
    EXPECT_EQ(policies, std::vector<int>(policies.size(), c.policy));
  }
}

TEST_F(Startup, DatabaseThatCannotBeReachedStopsStartup) {
  auto live = [](const char* dialect) { return testing_support::Database{dialect}.ConfLines(); };
  std::string pg = live("postgres"), my = live("mysql");
  SKIP_WITHOUT_LIVE(testing_support::Database{"postgres"});
  SKIP_WITHOUT_LIVE(testing_support::Database{"mysql"});
  auto replace = [](std::string conf, const std::string& key, const std::string& value) {
    size_t at = conf.find(key + " = ");
    size_t end = conf.find('\n', at);
    return conf.replace(at, end - at, key + " = " + value);
  };
  struct {
    const char* name;
    std::string conf;
    const char* error;  // part of the critical line
  } cases[] = {
      {"postgres_password", replace(pg, "db_password", "wrong"), "password authentication failed"},
      {"postgres_port", replace(pg, "db_port", "1"), "Register db Ping `default`, "},
      {"mysql_password", replace(my, "db_password", "wrong"), "Access denied"},
      {"mysql_port", replace(my, "db_port", "1"), "Register db Ping `default`, "},
      {"sqlite_missing_dir", "db_type = sqlite\ndb_name = no/such/dir/x.db\n", "unable to open"},
      // No Oracle driver is installed here: start-up names the driver and the setting.
      {"oracle_driver_missing",
       "db_type = oracle\ndb_name = d\ndb_server = h\ndb_port = 1\ndb_user = u\n"
       "db_password = p\n",
       "the ODBC driver \"Oracle\" is not installed (odbcinst -q -d lists the installed "
       "drivers); install it or name an installed one in db_odbc_driver"},
      {"sqlserver_driver_missing",
       "db_type = mssql\ndb_odbc_driver = No Such Driver\ndb_name = d\ndb_server = h\n"
       "db_port = 1\ndb_user = u\ndb_password = p\n",
       "the ODBC driver \"No Such Driver\" is not installed"},
      // FreeTDS is installed; nothing listens on the port.
      {"sqlserver_port",
       "db_type = sqlserver\ndb_name = d\ndb_server = 127.0.0.1\ndb_port = 1\ndb_user = u\n"
       "db_password = p;Database={x}\n",
       "Register db Ping `default`, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "logs");
    conf("jwt_secret = x\n" + c.conf);
    tables();
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    auto got = messages(r.log);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().starts_with("Eroare critica la conectarea PostgreSQL: ")) << got.back();
    EXPECT_TRUE(hasLine(got.back(), c.error)) << got.back();
    EXPECT_FALSE(hasLine(r.log, "Connection pool configurat"));
  }
}

TEST_F(Startup, RequiredSettings) {
  struct {
    const char* name;
    const char* conf;
    const char* missing;  // key named by the critical line
  } cases[] = {
      {"unset_variable", "jwt_secret = ${TG_TEST_UNSET}\n", "jwt_secret"},
      {"empty_variable", "jwt_secret = ${TG_TEST_EMPTY}\n", "jwt_secret"},
      {"sqlite_needs_name", "jwt_secret = x\ndb_type = sqlite\n", "db_name"},
      {"mysql_port", "jwt_secret = x\ndb_type = MySQL\ndb_name = d\ndb_server = h\n", "db_port"},
      {"postgres_password",
       "jwt_secret = x\ndb_name = d\ndb_server = h\ndb_port = 1\ndb_user = u\ndb_password =\n",
       "db_password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    dir_.Write("conf/app.conf", c.conf);
    tables();
    std::filesystem::remove_all(dir_.path() / "logs");
    Outcome r = run({{"TG_TEST_EMPTY", ""}});
    EXPECT_EQ(r.status, 1);
    auto got = messages(r.log);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), std::string("Cheie lipsa sau goala in app.conf: '") + c.missing + "'");
    EXPECT_FALSE(hasLine(r.log, "db_user'"));
  }
}

TEST_F(Startup, JwtSecretFallbackIsUsed) {
  conf("runmode = prod\njwt_secret = ${TG_TEST_UNSET||fallback-secret}\ndb_type = sqlite\n");
  tables();
  Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(r.log, "Middleware JWT initializat."));
  EXPECT_TRUE(hasLine(r.log, "Cheie lipsa sau goala in app.conf: 'db_name'"));
  // Only the route-registration line, written before start-up removed the console writer
  // of the run mode "prod".
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(R"([^\n]*Initializare rute dinamice pentru API\.\.\.\n)")))
      << r.out;
}

TEST_F(Startup, UnknownSessionProviderStopsStartup) {
  conf("jwt_secret = x\nSessionOn = true\nSessionProvider = file\ndb_type = sqlite\n");
  tables();
  Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(
      r.log,
      R"(SessionProvider "file" is not known; the session stores available are "memory" and "redis")"));
  EXPECT_FALSE(hasLine(r.log, "Cheie lipsa sau goala in app.conf: 'db_name'"));
}

TEST_F(Startup, TableDefinitionErrors) {
  conf("jwt_secret = x\n");
  tables(R"({"products": {"allow_post": true}})");
  Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(
      r.log,
      std::regex(
          R"(\[C\] \[startup\.cpp:\d+\]  Eroare la incarcarea tabelelor din 'conf/tables\.json': format JSON invalid in 'conf/tables\.json': .*\. Server oprit\.\n$)")))
      << r.log;
  EXPECT_FALSE(hasLine(r.log, "JWT"));

  conf("jwt_secret = x\ntables_file = conf/none.json\n");
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(r.log,
                      "Eroare la incarcarea tabelelor din 'conf/none.json': nu pot citi "
                      "fisierul de tabele 'conf/none.json': open conf/none.json: No such "
                      "file or directory. Server oprit."))
      << r.log;
}

TEST_F(Startup, EnglishAndLogSettings) {
  conf("language = EN\nFileLineNum = false\njwt_secret = x\ndb_type = oracle\n");
  tables("null");
  Outcome r = run();
  EXPECT_EQ(r.status, 1);
  auto got = messages(r.log);
  ASSERT_GE(got.size(), 7u) << r.log;
  EXPECT_TRUE(got[0].starts_with("Fisierul de mesaje"));  // always Romanian
  EXPECT_EQ(got[1], "Language set: EN");
  EXPECT_EQ(got[2], "Logger initialized successfully.");
  EXPECT_EQ(got[3], "Tables loaded from 'conf/tables.json': 0 tables.");
  EXPECT_EQ(got[4], "JWT middleware initialized.");
  EXPECT_EQ(got[5], "[RateLimit] Activat: max 5 incercari esuate, blocare 300 secunde");
  EXPECT_EQ(got[6], "Tip baza de date: oracle");
  EXPECT_EQ(got.back(), "Missing or empty key in app.conf: 'db_name'");
  EXPECT_FALSE(hasLine(r.log, ".cpp:"));  // FileLineNum off

  conf("log_level = 4\nrunmode = PROD\njwt_secret = x\nmessages_file = conf/m.json\n");
  dir_.Write("conf/m.json", R"({"RO": {"log_missing_config": "lipsa %s"}})");
  std::filesystem::remove_all(dir_.path() / "logs");
  r = run();
  got = messages(r.log);
  ASSERT_EQ(got.size(), 1u) << r.log;  // informational lines hidden, the critical one kept
  EXPECT_EQ(got[0], "lipsa db_name");
  EXPECT_TRUE(hasLine(r.out, "lipsa db_name"));  // "PROD" is not exactly "prod"

  dir_.Write("conf/m.json", "{broken");
  std::filesystem::remove_all(dir_.path() / "logs");
  r = run();
  got = messages(r.log);
  ASSERT_EQ(got.size(), 2u) << r.log;
  EXPECT_TRUE(got[0].starts_with(
      "Fisierul de mesaje 'conf/m.json' nu a putut fi incarcat (format JSON invalid in "
      "'conf/m.json': "))
      << got[0];
}

// Settings past the range of the figures they become keep their size: a count or a
// level beyond int is its largest value, not what is left of it, and a wait beyond a
// century is a century, whose deadlines overflow no clock (the sanitized build stops at an
// overflow).
TEST_F(Startup, HugeNumbersInSettingsKeepTheirSize) {
  const std::string huge = "10000000000";
  conf(
      "jwt_secret = x\nlog_level = 4294967296\nauth_max_attempts = 4294967296\n"
      "auth_lockout_seconds = 4294967295\ndb_type = sqlite\n");
  tables();
  Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      hasLine(r.log, "Activat: max 2147483647 incercari esuate, blocare 2147483647 secunde"))
      << r.log;
  EXPECT_TRUE(hasLine(r.log, "Tip baza de date: sqlite")) << r.log;  // not level 0: silence

  testing_support::Server server(
      dir_,
      "jwt_secret = x\ndb_type = sqlite\ndb_name = data.db\nServerTimeOut = " + huge +
          "\nHTTPReadHeaderTimeout = " + huge + "\nHTTPIdleTimeout = " + huge +
          "\ndb_acquire_timeout_seconds = " + huge +
          "\nSessionOn = true\nSessionCookieLifeTime = 9223372036854775807\n",
      kTables);
  ASSERT_TRUE(server.Ready()) << server.process().Stderr();
  testing_support::HttpReply reply = server.Send("GET", "/health");
  EXPECT_EQ(reply.status, 200);
  auto cookie = reply.Header("set-cookie");
  ASSERT_TRUE(cookie);
  // A century from now, and the lifetime as set.
  EXPECT_TRUE(std::regex_search(*cookie, std::regex(R"(; Expires=\w{3}, \d\d \w{3} 21\d\d )")))
      << *cookie;
  EXPECT_TRUE(hasLine(*cookie, "; Max-Age=9223372036854775807;")) << *cookie;
}

// A process out of file descriptors, here after the pool has opened idle connections until
// none was left, stops as any other failed start-up does: a critical line and status 1.
TEST_F(Startup, NoFileDescriptorLeftStopsStartup) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // UndefinedBehaviorSanitizer opens a pipe to check that memory is readable before it
  // checks a virtual call, and finds none left.
  GTEST_SKIP() << "a sanitizer's runtime needs file descriptors of its own";
#endif
  conf(
      "jwt_secret = x\ndb_type = sqlite\ndb_name = data.db\ndb_max_open_conns = 1000\n"
      "db_max_idle_conns = 1000\nHTTPAddr = 127.0.0.1\nHTTPPort = " +
      std::to_string(testing_support::FreePort()) + "\n");
  tables();
  Outcome r = run({}, 64);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(hasLine(r.log, "could not open the idle connections ahead of time")) << r.log;
  auto got = messages(r.log);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().starts_with("ListenAndServe: ")) << got.back();
  EXPECT_TRUE(hasLine(got.back(), "Too many open files")) << got.back();
  EXPECT_EQ(r.err, "");
}

// However many threads start before the process's limit on them is reached, start-up ends
// with a critical line and status 1, and the server runs once every thread it needs starts.
TEST_F(Startup, ThreadsThatCannotStartStopStartup) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes take over pthread_create themselves, and AddressSanitizer's
  // must come first among the preloaded libraries.
  GTEST_SKIP() << "the thread limit is played by a preloaded library";
#endif
  const unsigned short port = testing_support::FreePort();
  conf(
      "jwt_secret = x\ndb_type = sqlite\ndb_name = data.db\ndb_max_open_conns = 1\n"
      "SessionOn = true\nHTTPAddr = 127.0.0.1\nHTTPPort = " +
      std::to_string(port) + "\n");
  tables();
  bool served = false;
  int threads = 0;
  for (; threads < 64 && !served; ++threads) {
    SCOPED_TRACE("threads allowed: " + std::to_string(threads));
    Process p(TABLEGATE_BINARY, dir_.path(),
              {{"LD_PRELOAD", TABLEGATE_THREAD_LIMIT},
               {"TABLEGATE_TEST_THREADS", std::to_string(threads)}});
    for (int i = 0; i < 400 && p.Running() && !served; ++i) {
      served = testing_support::HttpConnection(port).Send("GET", "/health").status == 200;
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (served) {
      EXPECT_EQ(p.Signal(SIGTERM), 0) << p.Stderr();
      break;
    }
    EXPECT_EQ(p.Wait(), 1) << p.Stderr();
    EXPECT_FALSE(hasLine(p.Stderr(), "terminate")) << p.Stderr();
    const std::string out = p.Stdout();
    const size_t critical = out.find("\x1b[1;35m[C]\x1b[0m");
    ASSERT_NE(critical, std::string::npos) << out;
    EXPECT_TRUE(hasLine(out.substr(critical), "Resource temporarily unavailable")) << out;
  }
  EXPECT_TRUE(served);
  // The signal waiter, the log file's writer, the pool's maintenance, the lockout's purger,
  // the session sweeper, the workers and the threads of their own at least.
  EXPECT_GE(threads, 10);
}

}  // namespace

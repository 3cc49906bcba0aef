// Two tablegate processes on one database sharing the test Redis (SessionProvider = redis):
// a session logged in on one is used and ended on the other, and failed logins on both add
// up to one lockout. Also start-up without a usable Redis, and a Redis that stops while
// the server runs: sessions then answer 500 internal_error, tokens keep working.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "db/database.h"
#include "http/redis_client.h"
#include "manual_clock.h"
#include "server_fixture.h"
#include "test_redis.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::Process;
using testing_support::Server;
using testing_support::TempDir;

const std::string kStatic = "replica-test-static-token";
// SHA-512 of "parola1" followed by the salt "s1" (as in the login tests).
const std::string kDigest =
    "6538bc286d2386ac0d9830e9a2119a8f30f5adf8d209d8da6f7e2633c9d179a32eb4871389f9e947e69aaf3e7995"
    "dbb2e29ce9e3f39d364abefbfc36fb584f7e";
const std::string kGood = R"({"email": "ana@example.com", "parola": "parola1"})";
const std::string kBad = R"({"email": "ana@example.com", "parola": "wrong"})";
const std::string kInternal = R"({"error":"Internal server error","success":false})";
constexpr const char* kTables = R"({"rep_items": {"columns": ["id_", "name"]},
    "rep_users": {"columns": ["id_", "email", "parola", "salt"], "hidden": ["parola"]}})";
// Where the lockout keeps the test client's record.
const std::string kLoopbackLockoutKey = "tablegate:lockout:127.0.0.1";

// Creates the SQLite database file that the replicas share.
void createDatabase(const std::filesystem::path& file) {
  auto connector = db::DriverConnector(db::Dialect::kSQLite, {"", "", "", "", file.string()});
  ASSERT_TRUE(connector.ok()) << connector.error().detail();
  db::Pool pool(std::move(connector).value());
  for (const std::string& sql : {
           std::string("CREATE TABLE rep_users (id_ INTEGER PRIMARY KEY, email VARCHAR(100), "
                       "parola VARCHAR(128), salt VARCHAR(20))"),
           "INSERT INTO rep_users VALUES (42, 'ana@example.com', '" + kDigest + "', 's1')",
           std::string("CREATE TABLE rep_items (id_ INTEGER PRIMARY KEY, name VARCHAR(20))"),
           std::string("INSERT INTO rep_items VALUES (1, 'lamp')"),
       }) {
    auto done = pool.Exec(sql, {});
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().detail();
  }
}

std::string conf(const std::filesystem::path& database, const std::string& redis,
                 const std::string& extra = "") {
  return "jwt_secret = replica-secret\nCopyRequestBody = true\nlanguage = EN\napi_token = " +
         kStatic +
         "\nauth_table = rep_users\nauth_salt_column = salt\nSessionOn = true\nSessionName = sid\n"
         "SessionProvider = redis\nSessionProviderConfig = " +
         redis + "\ndb_type = sqlite\ndb_name = " + database.string() + "\n" + extra;
}

// The session id that a reply's cookie sets; empty when it sets none.
std::string sessionOf(const HttpReply& r) {
  std::string cookie = r.Header("set-cookie").value_or("");
  if (!cookie.starts_with("sid=") || cookie.size() < 4 + 32) return "";
  return cookie.substr(4, 32);
}

HttpReply send(const Server& server, const std::string& method, const std::string& target,
               const std::string& sid, const std::string& body = "",
               const std::string& authorization = "") {
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  if (!sid.empty()) headers["Cookie"] = "sid=" + sid;
  if (!authorization.empty()) headers["Authorization"] = authorization;
  return server.Send(method, target, headers, body);
}

void forgetLoopbackLockout() {
  http::RedisClient client(testing_support::TestRedisSettings());
  auto done = client.Command({"DEL", kLoopbackLockoutKey});
  ASSERT_TRUE(done.ok()) << done.error().detail();
}

class Replicas : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_REDIS();
    forgetLoopbackLockout();
    createDatabase(database_);
    a_ = std::make_unique<Server>(
        dir_a_, conf(database_, testing_support::TestRedisConfig(), "auth_max_attempts = 4\n"),
        kTables);
    // The other replica names the password by an environment reference, which the server
    // inherits from the test.
    const std::string by_reference = testing_support::RedisEnv("HOST") + ":" +
                                     testing_support::RedisEnv("PORT") +
                                     ",${TABLEGATE_TEST_REDIS_PASSWORD}";
    b_ = std::make_unique<Server>(dir_b_, conf(database_, by_reference, "auth_max_attempts = 4\n"),
                                  kTables);
    ASSERT_TRUE(a_->Ready()) << dir_a_.Read("logs/app.log");
    ASSERT_TRUE(b_->Ready()) << dir_b_.Read("logs/app.log");
  }
  void TearDown() override {
    if (!testing_support::TestRedisConfig().empty()) forgetLoopbackLockout();
  }

  TempDir shared_;
  const std::filesystem::path database_ = shared_.path() / "shared.db";
  TempDir dir_a_, dir_b_;
  std::unique_ptr<Server> a_, b_;
};

TEST_F(Replicas, SessionLoggedInOnOneIsUsedAndEndedOnTheOther) {
  HttpReply anonymous = send(*a_, "GET", "/api/v1/rep_items/1", "");
  EXPECT_EQ(anonymous.status, 401);
  const std::string before = sessionOf(anonymous);
  ASSERT_FALSE(before.empty()) << anonymous.Header("set-cookie").value_or("");
  EXPECT_EQ(send(*b_, "GET", "/api/v1/rep_items/1", before).status, 401);

  HttpReply login = send(*a_, "POST", "/api/v1/auth/login-session", before, kGood);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string sid = sessionOf(login);  // the user's session has an id of its own
  ASSERT_FALSE(sid.empty());
  EXPECT_NE(sid, before);

  // Either replica now knows the user by the new id, and keeps the session it names; the id
  // from before the login is gone from both.
  for (const Server* server : {a_.get(), b_.get()}) {
    HttpReply r = send(*server, "GET", "/api/v1/rep_items/1", before);
    EXPECT_EQ(r.status, 401) << r.body;
    const std::string fresh = sessionOf(r);  // a fresh anonymous session instead
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, before);
  }
  for (const Server* server : {b_.get(), a_.get(), b_.get()}) {
    HttpReply r = send(*server, "GET", "/api/v1/rep_items/1", sid);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.Header("set-cookie"));
  }

  HttpReply logout = send(*b_, "POST", "/api/v1/auth/logout", sid);
  ASSERT_EQ(logout.status, 200) << logout.body;
  for (const Server* server : {a_.get(), b_.get()}) {
    HttpReply after = send(*server, "GET", "/api/v1/rep_items/1", sid);
    EXPECT_EQ(after.status, 401) << after.body;
    EXPECT_NE(sessionOf(after), "");  // a fresh anonymous session instead
    EXPECT_NE(sessionOf(after), sid);
  }
}

TEST_F(Replicas, FailedLoginsOnBothAddUpToOneLockout) {
  // Four failures, taking turns: each replica alone has seen only two.
  const Server* turns[] = {a_.get(), b_.get(), a_.get(), b_.get()};
  for (int i = 0; i < 4; ++i) {
    const std::string route = i % 2 == 0 ? "/api/v1/auth/login" : "/api/v1/auth/login-session";
    HttpReply r = send(*turns[i], "POST", route, "", kBad);
    EXPECT_EQ(r.status, 401) << i << ": " << r.body;
  }
  // The client is locked out on both, even with the right password.
  for (const Server* server : {a_.get(), b_.get()}) {
    for (const char* route : {"/api/v1/auth/login", "/api/v1/auth/login-session"}) {
      HttpReply r = send(*server, "POST", route, "", kGood);
      EXPECT_EQ(r.status, 429) << route << ": " << r.body;
      EXPECT_EQ(r.body, R"({"error":"too_many_attempts","success":false})");
    }
  }
  EXPECT_NE(dir_b_.Read("logs/app.log")
                .find("[RateLimit] IP 127.0.0.1 blocat dupa 4 incercari "
                      "esuate"),
            std::string::npos);
  EXPECT_NE(dir_a_.Read("logs/app.log")
                .find("[RateLimit] Activat: max 4 incercari esuate, blocare 300 secunde"),
            std::string::npos);
}

// Start-up stops with a critical line and status 1 when the Redis server is unreachable or
// refuses the password; the password never reaches the log.
TEST(ReplicaStartup, UnusableRedisStopsStartup) {
  SKIP_WITHOUT_REDIS();
  testing_support::RefusingPort refusing;
  const std::string host = testing_support::RedisEnv("HOST");
  const std::string cases[] = {
      "127.0.0.1:" + std::to_string(refusing.port()) + ",some-password-1",
      host + ":" + testing_support::RedisEnv("PORT") + ",some-password-1",
      "no-port-here,some-password-1",
  };
  for (const std::string& redis : cases) {
    TempDir dir;
    dir.Write("conf/app.conf", conf(dir.path() / "t.db", redis));
    dir.Write("conf/tables.json", kTables);
    Process p(TABLEGATE_BINARY, dir.path());
    EXPECT_EQ(p.Wait(), 1) << redis;
    const std::string log = dir.Read("logs/app.log");
    EXPECT_NE(log.find("[C]"), std::string::npos) << log;
    EXPECT_TRUE(log.find("[Redis] the server cannot be used") != std::string::npos ||
                log.find("SessionProviderConfig: ") != std::string::npos)
        << log;
    EXPECT_EQ(log.find("some-password-1"), std::string::npos) << log;
  }
}

// A Redis server of the test's own, which it can stop.
class OwnRedis {
 public:
  explicit OwnRedis(const TempDir& dir) : port_(testing_support::FreePort()) {
    const auto script =
        dir.Write("run-redis.sh", "#!/bin/sh\nexec /usr/bin/redis-server --bind 127.0.0.1 --port " +
                                      std::to_string(port_) +
                                      " --save '' --appendonly no --requirepass own-pass\n");
    ::chmod(script.c_str(), 0700);
    process_.emplace(script.string(), dir.path());
    http::RedisClient client({"127.0.0.1", port_, "own-pass", 2000ms});
    ready_ = testing_support::WaitFor([&] { return !client.Ping(); }, 10s);
  }
  bool Ready() const { return ready_; }
  std::string Config() const { return "127.0.0.1:" + std::to_string(port_) + ",own-pass"; }
  void Stop() { process_.reset(); }

 private:
  int port_;
  std::optional<Process> process_;
  bool ready_ = false;
};

TEST(ReplicaFailure, RedisStoppedWhileServingFailsSessionsButNotTokens) {
  SKIP_WITHOUT_REDIS();  // the test's own server comes from the same package
  TempDir redis_dir, dir;
  OwnRedis redis(redis_dir);
  ASSERT_TRUE(redis.Ready());
  createDatabase(dir.path() / "own.db");
  Server server(dir, conf(dir.path() / "own.db", redis.Config()), kTables);
  ASSERT_TRUE(server.Ready()) << dir.Read("logs/app.log");

  HttpReply anonymous = send(server, "GET", "/api/v1/rep_items/1", "");
  ASSERT_FALSE(sessionOf(anonymous).empty());
  HttpReply login = send(server, "POST", "/api/v1/auth/login-session", sessionOf(anonymous), kGood);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string sid = sessionOf(login);
  ASSERT_FALSE(sid.empty());
  HttpReply token_login = send(server, "POST", "/api/v1/auth/login", "", kGood);
  ASSERT_EQ(token_login.status, 200) << token_login.body;
  const std::string token =
      std::string(boost::json::parse(token_login.body).at("token").as_string());
  ASSERT_EQ(send(server, "GET", "/api/v1/rep_items/1", sid).status, 200);

  redis.Stop();

  struct Case {
    std::string method, target, sid, body, authorization;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/v1/rep_items/1", sid, "", "", 500},
      {"GET", "/api/v1/rep_items/1", "", "", "", 500},
      {"POST", "/api/v1/auth/login-session", sid, kGood, "", 500},
      {"POST", "/api/v1/auth/login", "", kGood, "", 500},  // the lockout cannot be checked
      {"POST", "/api/v1/auth/login", "", kBad, "", 500},
      {"POST", "/api/v1/auth/logout", sid, "", "", 500},
      {"GET", "/api/v1/rep_items/1", sid, "", "Bearer " + kStatic, 200},
      {"GET", "/api/v1/rep_items/1", "", "", "Bearer " + token, 200},
      {"GET", "/api/v1/rep_items/1", sid, "", "Bearer not-a-token", 401},
  };
  for (const Case& c : cases) {
    HttpReply r = send(server, c.method, c.target, c.sid, c.body, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.authorization << ": "
                                  << r.body << r.error;
    if (c.status == 500) {
      EXPECT_EQ(r.body, kInternal);
    }
  }
  const std::string log = dir.Read("logs/app.log");
  EXPECT_NE(log.find("[Session] the session store failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Redis at 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("own-pass"), std::string::npos);
  EXPECT_EQ(log.find(sid), std::string::npos);
}

}  // namespace

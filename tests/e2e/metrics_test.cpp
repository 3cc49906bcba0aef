// The admin port's metrics, scraped after known requests, and its absence from the API's
// own port.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "db/database.h"
#include "server_fixture.h"

namespace {

using testing_support::Database;
using testing_support::FreePort;
using testing_support::HttpReply;
using testing_support::HttpSend;
using testing_support::Server;
using testing_support::TempDir;

const std::string kToken = "metrics-test-static-token";

// The samples of a scrape, "name{labels}" to value, after checking that every line is a
// comment or a sample and that each sample's family was declared before it.
std::map<std::string, std::string> parse(const std::string& text) {
  // The whole line has to match: a name, optional labels in braces and one value. A sample with a
  // timestamp after the value would therefore be reported as not being one.
  static const std::regex kSample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+))");
  static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  std::map<std::string, std::string> out;
  // Holds the family of the latest TYPE line. Samples are compared with this one name, so those of
  // a family must follow its declaration before the next one begins.
  std::string declared;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "the document does not end with a line feed";
    // The expectation above does not stop the loop. Without this break, end + 1 would wrap to 0
    // and the scan would start over without end.
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (line.starts_with("# HELP ")) continue;
    if (std::regex_match(line, m, kType)) {
      declared = m[1];
      continue;
    }
    if (!std::regex_match(line, m, kSample)) {
      ADD_FAILURE() << "not a sample: [" << line << "]";
      continue;
    }
    std::string name = m[1];
    // A histogram declares its bare name, while its samples add a suffix: "x" covers "x_bucket",
    // "x_sum" and "x_count".
    EXPECT_TRUE(name == declared || name == declared + "_bucket" || name == declared + "_sum" ||
                name == declared + "_count")
        << name << " outside its family " << declared;
    // An unmatched label group converts to an empty string, so a sample without labels is stored
    // under its bare name.
    out[name + std::string(m[2])] = m[3];
  }
  return out;
}

class Metrics : public ::testing::Test {
 protected:
  // Creates the tables through the project's own SQLite driver before the server starts. The NOT
  // NULL on items.name is what later makes one insert fail.
  void SetUp() override {
    Database sqlite{"sqlite"};
    auto connector = db::DriverConnector(db::Dialect::kSQLite,
                                         sqlite.Settings((dir_.path() / "test.db").string()));
    ASSERT_TRUE(connector.ok()) << connector.error().detail();
    db::Pool pool(std::move(connector).value());
    for (const char* sql : {
             "CREATE TABLE items (id_ INTEGER PRIMARY KEY, name TEXT NOT NULL)",
             "CREATE TABLE utilizatori (id_ INTEGER PRIMARY KEY, email TEXT, parola TEXT)",
         }) {
      auto done = pool.Exec(sql, {});
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error().detail();
    }
    // The port is chosen before the configuration is written, because the server has to be told
    // and scrape() has to know it.
    admin_port_ = FreePort();
    // The figures below rest on these settings: two failed logins lock an address, sessions are
    // counted because they are on, and "allow_post" lets the test insert into items.
    server_ = std::make_unique<Server>(
        dir_,
        "jwt_secret = metrics-test-secret\nCopyRequestBody = true\nlanguage = EN\n"
        "api_token = " +
            kToken + "\nauth_max_attempts = 2\nSessionOn = true\nAdminPort = " +
            std::to_string(admin_port_) + "\n" + sqlite.ConfLines(),
        R"({"items": {"columns": ["id_", "name"], "allow_post": 1},
            "utilizatori": {"columns": ["id_", "email", "parola"], "hidden": ["parola"]}})");
    ASSERT_TRUE(server_->Ready()) << dir_.Read("logs/app.log");
  }

  HttpReply api(const std::string& method, const std::string& target,
                const std::string& body = "") const {
    return server_->Send(
        method, target,
        {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}}, body);
  }
  // Reads the admin port without a token, in contrast to api(), which sends one with every
  // request.
  std::map<std::string, std::string> scrape() const {
    HttpReply r = HttpSend(admin_port_, "GET", "/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return parse(r.body);
  }

  TempDir dir_;
  unsigned short admin_port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(Metrics, FiguresFollowKnownRequests) {
  // Uses the system clock because process_start_time_seconds is compared with it further down. It
  // is taken after the server started, so the start time should not lie after it, apart from
  // rounding.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string kLogin = R"({"email":"nobody@example.com","parola":"wrong"})";
  // The counters checked below are sums over these rows, so adding or moving a row changes them.
  // The login rows also depend on their order.
  struct {
    std::string method, target, body;
    int status;
  } requests[] = {
      {"GET", "/health", "", 200},
      {"GET", "/api/v1/items", "", 200},
      {"GET", "/api/v1/items?page=1", "", 200},
      {"POST", "/api/v1/items", R"({"name":"lamp"})", 201},
      {"POST", "/api/v1/items", R"({"name":null})", 500},  // NOT NULL: save_error
      {"GET", "/api/v1/items/999", "", 404},
      {"GET", "/nowhere/at/all", "", 404},
      {"BREW", "/health", "", 405},
      {"POST", "/api/v1/auth/login", kLogin, 401},
      {"POST", "/api/v1/auth/login", kLogin, 401},  // the second failure locks the address
      {"POST", "/api/v1/auth/login", kLogin, 429},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    // Stops at the first unexpected status, since every later figure assumes that these requests
    // ended as listed.
    ASSERT_EQ(api(r.method, r.target, r.body).status, r.status);
  }
  ASSERT_EQ(server_->Send("GET", "/api/v1/items").status, 401);  // no token

  auto s = scrape();
  // Looks up with find() because operator[] would add the missing key to the map. A missing series
  // reads "absent", which a failure message shows more clearly than an empty text.
  auto requestsOf = [&](const std::string& route, const std::string& method,
                        const std::string& code) {
    auto it = s.find("tablegate_http_requests_total{route=\"" + route + "\",method=\"" + method +
                     "\",code=\"" + code + "\"}");
    return it == s.end() ? std::string("absent") : it->second;
  };
  EXPECT_EQ(requestsOf("/health", "GET", "200"), "2");  // the fixture's own check, and ours
  // Two listings, one with "?page=1", count as one route: the query string takes no part in the
  // label.
  EXPECT_EQ(requestsOf("/api/v1/:table", "GET", "200"), "2");
  EXPECT_EQ(requestsOf("/api/v1/:table", "GET", "401"), "1");
  EXPECT_EQ(requestsOf("/api/v1/:table", "POST", "201"), "1");
  EXPECT_EQ(requestsOf("/api/v1/:table", "POST", "500"), "1");
  EXPECT_EQ(requestsOf("/api/v1/:table/:id", "GET", "404"), "1");
  // Paths without a route share one label, and the invented method BREW is counted as "other", so
  // clients cannot create new series with made-up names.
  EXPECT_EQ(requestsOf("unmatched", "GET", "404"), "1");
  EXPECT_EQ(requestsOf("unmatched", "other", "405"), "1");
  EXPECT_EQ(requestsOf("/api/v1/auth/login", "POST", "401"), "2");
  EXPECT_EQ(requestsOf("/api/v1/auth/login", "POST", "429"), "1");
  // Route patterns only: no label holds a path that a client sent.
  for (const auto& [key, value] : s) {
    EXPECT_EQ(key.find("nowhere"), std::string::npos) << key;
    EXPECT_EQ(key.find("items"), std::string::npos) << key;
  }

  const std::string kLatency = "tablegate_http_request_duration_seconds";
  // Two 401 replies and one 429 make three. Buckets are cumulative, so the one for +Inf must equal
  // the count.
  EXPECT_EQ(s[kLatency + "_count{route=\"/api/v1/auth/login\"}"], "3");
  EXPECT_EQ(s[kLatency + "_bucket{route=\"/api/v1/auth/login\",le=\"+Inf\"}"], "3");
  EXPECT_GT(std::stod(s[kLatency + "_sum{route=\"/api/v1/auth/login\"}"]), 0);

  EXPECT_EQ(s["tablegate_db_errors_total{error=\"save_error\"}"], "1");
  // The missing record 999 was a 404 and not a database error. The series is present with 0
  // although the error did not occur.
  EXPECT_EQ(s["tablegate_db_errors_total{error=\"fetch_error\"}"], "0");
  // The third attempt was turned away with 429 and does not count as another failure.
  EXPECT_EQ(s["tablegate_login_failures_total"], "2");
  EXPECT_EQ(s["tablegate_login_lockouts_active"], "1");

  // Every request is answered, so no connection is lent; the pool opened at least one.
  EXPECT_EQ(s["tablegate_db_connections_in_use"], "0");
  EXPECT_EQ(s["tablegate_db_connections_idle"], s["tablegate_db_connections_open"]);
  EXPECT_GE(std::stoi(s["tablegate_db_connections_opened_total"]), 1);
  EXPECT_EQ(s["tablegate_db_lease_timeouts_total"], "0");

  const double started = std::stod(s["process_start_time_seconds"]);
  EXPECT_GT(started, before - 60);
  EXPECT_LT(started, before + 1);

  // Each request without a cookie starts a session of its own.
  const int sessions = std::stoi(s["tablegate_sessions_live"]);
  EXPECT_GE(sessions, 1);
  ASSERT_EQ(server_->Send("GET", "/health").status, 200);
  // Exactly one more session: the health request started it, and scraping adds none.
  EXPECT_EQ(std::stoi(scrape()["tablegate_sessions_live"]), sessions + 1);
}

TEST_F(Metrics, OnlyTheAdminPortServesThem) {
  // Tried without and with the token, so the 404 is not just a refusal for lack of authorization.
  EXPECT_EQ(server_->Send("GET", "/metrics").status, 404);
  EXPECT_EQ(api("GET", "/metrics").status, 404);
  HttpReply head = HttpSend(admin_port_, "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(HttpSend(admin_port_, "POST", "/metrics").status, 405);
  EXPECT_EQ(HttpSend(admin_port_, "GET", "/health").status, 404);
  EXPECT_EQ(HttpSend(admin_port_, "GET", "/api/v1/items").status, 404);
  // Scrapes are not requests of the API.
  auto total = [](const std::map<std::string, std::string>& s) {
    uint64_t n = 0;
    for (const auto& [key, value] : s) {
      if (key.starts_with("tablegate_http_requests_total{")) n += std::stoull(value);
    }
    return n;
  };
  const uint64_t before = total(scrape());
  scrape();
  // Two further scrapes lie between the first reading and this one, and the total must not have
  // moved.
  EXPECT_EQ(total(scrape()), before);
  EXPECT_NE(dir_.Read("logs/app.log")
                .find("admin server Running on http://127.0.0.1:" + std::to_string(admin_port_)),
            std::string::npos);
}

// An admin port out of range, or one already taken, stops start-up like the API's port
// would.
TEST(MetricsStartUp, AnAdminPortThatCannotBeUsedStopsStartUp) {
  const std::string port = std::to_string(FreePort());
  boost::asio::io_context io;
  const unsigned short taken_port = FreePort();
  // Binds and listens for the whole test, which keeps the port occupied during the last case.
  boost::asio::ip::tcp::acceptor holder(io,
                                        {boost::asio::ip::make_address("127.0.0.1"), taken_port});
  const std::string taken = std::to_string(taken_port);
  struct {
    std::string admin_port, why;
  } cases[] = {
      {"-1", "invalid port"}, {"65536", "invalid port"}, {taken, "Address already in use"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.admin_port);
    TempDir dir;
    dir.Write("conf/app.conf",
              "jwt_secret = s\ndb_type = sqlite\ndb_name = test.db\n"
              "HTTPAddr = 127.0.0.1\nHTTPPort = " +
                  port + "\nAdminPort = " + c.admin_port + "\n");
    dir.Write("conf/tables.json", "{}");
    testing_support::Process p(TABLEGATE_BINARY, dir.path());
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 1);
    std::string log = dir.Read("logs/app.log");
    std::string line = "ListenAndServe:  listen tcp 127.0.0.1:" + c.admin_port + ": " + c.why;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The API's own port is usable in all three cases, so a missing "Running on" shows that
    // nothing was announced before the admin port failed.
    EXPECT_EQ(log.find("Running on"), std::string::npos) << log;
  }
}

}  // namespace

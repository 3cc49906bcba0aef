// Logins against a user table and the request guard, on every live database.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "server_fixture.h"

namespace {

using testing_support::Database;
using testing_support::HttpReply;
using testing_support::Server;
using testing_support::TempDir;

// SetUp configures this as api_token, so "Bearer " followed by it passes the guard without a
// login.
const std::string kStatic = "auth-test-static-token";
// SHA-512 of "parola1" followed by the salt "s1", and of "parola2" without a salt,
// computed with an independent implementation.
const std::string kDigest1 =
    "6538bc286d2386ac0d9830e9a2119a8f30f5adf8d209d8da6f7e2633c9d179a32eb4871389f9e947e69aaf3e7995"
    "dbb2e29ce9e3f39d364abefbfc36fb584f7e";
// Belongs to user 7, "ion", whose salt is NULL; the digest above belongs to user 42, "ana".
const std::string kDigest2 =
    "76ae32a3833f68511233679f190f9bd4e04806a9d15afadb48fe34e152d23a9d6c1209cb4f402f6d13c1cad72baf7e"
    "2e7eee6f1bb0c7583221ad2ecdb6f76d41";

// Gives the exact bytes of an error reply, so key order and spacing are compared too. `text` is
// inserted without JSON escaping and must hold no quotes or backslashes.
std::string errorBody(const std::string& text) {
  return R"({"error":")" + text + R"(","success":false})";
}
// The guard's two refusals differ: this one is expected when the header carries no usable "Bearer"
// token, kInvalid when a token was given and rejected.
const std::string kMissing = errorBody("Authentication token missing or invalid");
const std::string kInvalid = errorBody("Token invalid or expired");
const std::string kBadCredentials = errorBody("Invalid credentials");

// The statements must run in the order returned, each table being created before its row is
// inserted. Both users have known passwords, one salted and one not, so that logins can cover the
// two ways of forming the digest.
std::vector<std::string> schema(const std::string& dialect) {
  std::string key = dialect == "sqlite"     ? "id_ INTEGER PRIMARY KEY"
                    : dialect == "postgres" ? "id_ BIGINT PRIMARY KEY"
                                            : "id_ BIGINT PRIMARY KEY";
  return {
      "CREATE TABLE auth_users (" + key +
          ", email VARCHAR(100), telefon VARCHAR(20), nume VARCHAR(50), parola VARCHAR(128),"
          " salt VARCHAR(20))",
      "INSERT INTO auth_users (id_, email, telefon, nume, parola, salt) VALUES "
      "(42, 'ana@example.com', '0722000000', 'ana', '" +
          kDigest1 + "', 's1'), (7, 'ion@example.com', '0733000000', 'ion', '" + kDigest2 +
          "', NULL)",
      "CREATE TABLE auth_items (id_ INTEGER PRIMARY KEY, name VARCHAR(20))",
      "INSERT INTO auth_items (id_, name) VALUES (1, 'lamp')",
  };
}

// Gives each test fresh tables, a temporary directory and a server of its own, so lockout counts,
// sessions and log lines do not carry over from one test to the next. The pool is the test's own
// connection for preparing tables; requests go through the server.
class Auth : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LIVE(GetParam());
    const std::string& dialect = GetParam().dialect;
    auto connector = db::DriverConnector(db::ParseDialect(dialect),
                                         GetParam().Settings((dir_.path() / "test.db").string()));
    ASSERT_TRUE(connector.ok()) << connector.error().detail();
    pool_ = std::make_unique<db::Pool>(std::move(connector).value());
    // Tables left by a run that ended before TearDown would make the CREATE statements fail.
    dropTables();
    for (const auto& sql : schema(dialect)) {
      auto done = pool_->Exec(sql, {});
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error().detail();
    }
    // extra_conf_ is read only here, after the constructors have run, which is how the derived
    // fixtures change the configuration without a SetUp of their own.
    std::string conf =
        "jwt_secret = auth-test-secret\nCopyRequestBody = true\nlanguage = EN\n"
        "api_token = " +
        kStatic + "\nauth_table = auth_users\nauth_salt_column = salt\n" + extra_conf_ +
        GetParam().ConfLines();
    // Only "parola" is marked hidden. "salt" is an ordinary column in this description, which
    // matters to the filter test further down.
    server_ = std::make_unique<Server>(dir_, conf,
                                       R"({"auth_items": {"columns": ["id_", "name"]},
            "auth_users": {"columns": ["id_", "email", "parola", "salt"], "hidden": ["parola"]}})");
    // The server's log is printed on failure, since a server that did not start can explain itself
    // nowhere else.
    ASSERT_TRUE(server_->Ready()) << dir_.Read("logs/app.log");
  }
  void TearDown() override {
    // The server goes first so that nothing is using the tables when they are dropped. GoogleTest
    // runs TearDown even after a skip or a fatal failure in SetUp, hence the check for a pool that
    // was never made.
    server_.reset();
    if (pool_) dropTables();
  }
  void dropTables() {
    for (const char* t : {"auth_users", "auth_items"}) {
      (void)pool_->Exec(std::string("DROP TABLE IF EXISTS ") + t, {});
    }
  }

  HttpReply login(const std::string& body) const {
    return server_->Send("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                         body);
  }
  // The token of a successful login, empty otherwise.
  std::string tokenOf(const HttpReply& r) const {
    // Returning early keeps an error reply, which has no "token" member, from making at() throw.
    if (r.status != 200) return "";
    auto doc = boost::json::parse(r.body);
    return std::string(doc.at("token").as_string());
  }
  HttpReply get(const std::string& target, const std::string& authorization = "") const {
    std::map<std::string, std::string> headers;
    // Without a value the header is left out altogether, which is a different case from sending it
    // blank.
    if (!authorization.empty()) headers["Authorization"] = authorization;
    return server_->Send("GET", target, headers);
  }

  // Refused logins of the tables below would lock the test client out under the default
  // limit; the lockout has its own test.
  std::string extra_conf_ = "auth_max_attempts = 1000\n";
  TempDir dir_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<Server> server_;
};

// Lowers the limit to three failures so that a short list of logins can reach it.
class AuthLockout : public Auth {
 protected:
  AuthLockout() { extra_conf_ = "auth_max_attempts = 3\n"; }
};

class AuthSessions : public Auth {
 protected:
  // The name set here has to agree with the "sid=" that sessionOf expects and send writes.
  AuthSessions() {
    extra_conf_ = "auth_max_attempts = 1000\nSessionOn = true\nSessionName = sid\n";
  }

  // The session id that a reply's cookie sets, checking the cookie's form.
  static std::string sessionOf(const HttpReply& r) {
    std::string cookie = r.Header("set-cookie").value_or("");
    const std::string prefix = "sid=", suffix = "; Path=/; HttpOnly";
    // The exact length, 4 + 32 + 18 = 54, leaves room for a 32-character id and no further
    // attribute between the two fixed parts. A mismatch is recorded without stopping the test, so
    // callers check for the empty result.
    if (cookie.size() != prefix.size() + 32 + suffix.size() || !cookie.starts_with(prefix) ||
        !cookie.ends_with(suffix)) {
      ADD_FAILURE() << "not a session cookie: [" << cookie << "]";
      return "";
    }
    return cookie.substr(prefix.size(), 32);
  }
  HttpReply send(const std::string& method, const std::string& target, const std::string& sid,
                 const std::string& authorization = "", const std::string& body = "") const {
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    // The unrelated cookie in front makes the server pick its own out of several.
    if (!sid.empty()) headers["Cookie"] = "theme=dark; sid=" + sid;
    if (!authorization.empty()) headers["Authorization"] = authorization;
    return server_->Send(method, target, headers, body);
  }
};

// Follows one client through its whole session life: anonymous, refused, logged in, logged out.
// Each stage uses the id obtained in the one before, so the order of the requests is part of the
// test.
TEST_P(AuthSessions, SessionLoginPassesTheGuardUntilLogout) {
  // First contact opens an anonymous session, which does not pass the guard.
  HttpReply anonymous = send("GET", "/api/v1/auth_items", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, kMissing);
  const std::string before = sessionOf(anonymous);
  ASSERT_FALSE(before.empty());

  // A refused login leaves the session anonymous, under the same id.
  HttpReply refused = send("POST", "/api/v1/auth/login-session", before, "",
                           R"({"telefon": "0722000000", "parola": "wrong"})");
  EXPECT_EQ(refused.status, 401);
  // No new cookie means that the client keeps the id it has.
  EXPECT_FALSE(refused.Header("set-cookie"));
  EXPECT_EQ(send("GET", "/api/v1/auth_items/1", before).status, 401);

  HttpReply login = send("POST", "/api/v1/auth/login-session", before, "",
                         R"({"telefon": "0722000000", "parola": "parola1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  // The "email" member repeats whichever identifier was sent, here the phone number; the user_id
  // shows that the right row was found.
  EXPECT_EQ(login.body,
            R"({"email":"0722000000","message":"Login successful","success":true,"user_id":42})");
  // The user goes into a session under a new id. The id the client came with, which another
  // could have planted or seen, stays anonymous and is forgotten.
  const std::string sid = sessionOf(login);
  ASSERT_FALSE(sid.empty());
  EXPECT_NE(sid, before);
  HttpReply old = send("GET", "/api/v1/auth_items/1", before);
  EXPECT_EQ(old.status, 401);
  // The server no longer knows the old id, so it answers with a cookie for another new session.
  const std::string anonymous_again = sessionOf(old);
  EXPECT_FALSE(anonymous_again.empty());
  EXPECT_NE(anonymous_again, before);

  struct {
    std::string authorization;
    int status;
  } cases[] = {
      {"", 200},
      {"bearer " + kStatic, 200},  // not a bearer token: the session decides
      {"Bearer " + kStatic, 200},
      {"Bearer not-a-token", 401},  // a bearer token is judged alone
  };
  // The session is logged in for all four rows, so the 401 of the last one can come only from its
  // bearer token. It shows that a bad token is not rescued by a good session.
  for (const auto& c : cases) {
    HttpReply r = send("GET", "/api/v1/auth_items/1", sid, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.authorization << ": " << r.body;
  }

  HttpReply logout = send("POST", "/api/v1/auth/logout", sid);
  ASSERT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(logout.body, R"({"message":"Logout successful","success":true})");
  std::string dropped = logout.Header("set-cookie").value_or("");
  // The expiry date between the two checked ends changes from run to run, so only the fixed text
  // around it is compared.
  EXPECT_TRUE(dropped.starts_with("sid=; Path=/; Expires=")) << dropped;
  EXPECT_TRUE(dropped.ends_with(" GMT; Max-Age=0; HttpOnly")) << dropped;

  // The ended session is gone: the old cookie gets a new anonymous session and a refusal.
  HttpReply after = send("GET", "/api/v1/auth_items/1", sid);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, kMissing);
  std::string fresh = sessionOf(after);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, sid);
}

// Logs in with no earlier session to replace. The name "x" belongs to nobody, yet the login
// succeeds, so the email alone selects the user when both are given.
TEST_P(AuthSessions, SessionLoginWithoutACookieSetsOne) {
  HttpReply login = send("POST", "/api/v1/auth/login-session", "", "",
                         R"({"email": "ion@example.com", "nume": "x", "parola": "parola2"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(
      login.body,
      R"({"email":"ion@example.com","message":"Login successful","success":true,"user_id":7})");
  const std::string sid = sessionOf(login);
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(send("GET", "/api/v1/auth_items?limit=1", sid).status, 200);
  // Logging in again for a token leaves the session as it is.
  EXPECT_EQ(send("POST", "/api/v1/auth/login", sid, "",
                 R"({"email": "ana@example.com", "parola": "parola1"})")
                .status,
            200);
  // The token login was for user 42 while the session belongs to user 7; the session must still
  // pass the guard afterwards.
  EXPECT_EQ(send("GET", "/api/v1/auth_items?limit=1", sid).status, 200);
}

// Checks what counts towards the lock, what clears it and what it blocks. The rows share one
// running count, so moving or adding one changes the statuses expected after it.
TEST_P(AuthLockout, FailuresFromOneAddressLockItOut) {
  const std::string right = R"({"email": "ana@example.com", "parola": "parola1"})";
  const std::string wrong_ana = R"({"email": "ana@example.com", "parola": "nope"})";
  const std::string wrong_ion = R"({"nume": "ion", "parola": "nope"})";
  const std::string locked = errorBody("too_many_attempts");  // no built-in text
  struct {
    std::string body;
    int status;
  } steps[] = {
      {wrong_ana, 401},
      {wrong_ana, 401},
      {right, 200},  // a success clears the count
      {"{not json", 400},
      {"{not json", 400},  // not counted
      {wrong_ana, 401},
      {wrong_ion, 401},             // two users, one address
      {R"({"parola": "x"})", 400},  // the third failure locks
      {right, 429},
      {"{not json", 429},
  };
  // The count goes 1, 2, then 0 after the success. Malformed JSON leaves it at 0, the two wrong
  // passwords bring it to 2, and the login without an identifier makes 3 although it answers 400.
  // From then on even the right password gets 429, and so does malformed JSON, which shows that
  // the lock is looked at before the body is parsed.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    HttpReply r = login(s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 429) {
      EXPECT_EQ(r.body, locked);
    }
  }
  // The address is the connection's: a forwarded-for header changes nothing.
  HttpReply forwarded = server_->Send(
      "POST", "/api/v1/auth/login",
      {{"Content-Type", "application/json"}, {"X-Forwarded-For", "203.0.113.9"}}, right);
  EXPECT_EQ(forwarded.status, 429);
  std::string log = dir_.Read("logs/app.log");
  // The first message shows that the limit of 3 was taken from the configuration, the second that
  // the lock was set by the third failure.
  EXPECT_NE(log.find("[RateLimit] Activat: max 3 incercari esuate, blocare 300 secunde"),
            std::string::npos);
  EXPECT_NE(log.find("[RateLimit] IP 127.0.0.1 blocat dupa 3 incercari esuate"), std::string::npos);
}

// Covers each identifier column and the line between a malformed request and a failed login. An
// empty identifier counts as not given: with "nume" beside it the login works, alone it answers
// 400. A null or numeric one counts as given but matches nobody, hence 401. A wrong password and
// an unknown user get the same text, so the reply does not tell which it was.
TEST_P(Auth, LoginByEachIdentifierGivesATokenThatPassesTheGuard) {
  struct {
    const char* body;
    int status;
    const char* error;  // for a refusal
  } cases[] = {
      {R"({"email": "ana@example.com", "parola": "parola1"})", 200, ""},
      {R"({"telefon": "0722000000", "parola": "parola1"})", 200, ""},
      {R"({"email": "", "nume": "ana", "parola": "parola1"})", 200, ""},
      {R"({"nume": "ion", "parola": "parola2"})", 200, ""},  // NULL salt: no salt
      {R"({"email": "ana@example.com", "parola": "parola2"})", 401, "Invalid credentials"},
      {R"({"email": "nobody@example.com", "parola": "parola1"})", 401, "Invalid credentials"},
      {R"({"email": null, "parola": "parola1"})", 401, "Invalid credentials"},
      {R"({"telefon": 722000000, "parola": "parola1"})", 401, "Invalid credentials"},
      {R"({"parola": "parola1"})", 400, "Provide at least one identifier: name, email or phone"},
      {R"({"email": "", "parola": "parola1"})", 400,
       "Provide at least one identifier: name, email or phone"},
      {"null", 400, "Provide at least one identifier: name, email or phone"},
      {"{not json", 400, "Invalid JSON format"},
      {"[1]", 400, "Invalid JSON format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = login(c.body);
    // Fatal on a mismatch, because the checks below read the reply as the kind the row expects.
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, errorBody(c.error));
      continue;
    }
    // Only the start is fixed; the token after it differs between logins, so it is tested by using
    // it.
    EXPECT_TRUE(r.body.starts_with(R"({"message":"Login successful","success":true,"token":")"))
        << r.body;
    HttpReply guarded = get("/api/v1/auth_items/1", "Bearer " + tokenOf(r));
    EXPECT_EQ(guarded.status, 200) << guarded.body;
  }
}

// Walks the guard's decisions by header form and by path. The guard comes before the 404: an
// unknown path answers 401 without a token and 404 with one. The path with ".." is judged in its
// cleaned form, and two blanks after "Bearer" make the second one part of the token, which is then
// invalid.
TEST_P(Auth, GuardDecidesEveryPathUnderTheApi) {
  const std::string token = tokenOf(login(R"({"email": "ana@example.com", "parola": "parola1"})"));
  // An empty token would turn the rows that expect 200 into misleading failures, so the test stops
  // here.
  ASSERT_FALSE(token.empty());
  struct {
    const char* method;
    const char* target;
    std::string authorization;
    int status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"GET", "/api/v1/auth_items", "", 401, kMissing},
      {"GET", "/api/v1/auth_items", "bearer " + token, 401, kMissing},
      {"GET", "/api/v1/auth_items", "Bearer", 401, kMissing},
      // A field value loses its trailing blanks in transit, so "Bearer " arrives as "Bearer".
      {"GET", "/api/v1/auth_items", "Bearer ", 401, kMissing},
      {"GET", "/api/v1/auth_items", "Bearer %", 401, kInvalid},
      {"GET", "/api/v1/auth_items", "Bearer " + kStatic, 200, ""},
      {"GET", "/api/v1/auth_items", "Bearer " + kStatic + "x", 401, kInvalid},
      {"GET", "/api/v1/auth_items", "Bearer " + token, 200, ""},
      {"GET", "/api/v1/auth_items", "Bearer " + token + "x", 401, kInvalid},
      {"GET", "/api/v1/auth_items", "Bearer  " + token, 401, kInvalid},
      {"GET", "/api/v1/auth/login", "", 401, kMissing},  // a record route, guarded
      {"GET", "/api/v1/nothing/here/at/all", "", 401, kMissing},
      {"GET", "/api/v1/nothing/here/at/all", "Bearer " + kStatic, 404, ""},
      {"GET", "/api/v1", "", 401, kMissing},
      {"GET", "/api/v1/", "Bearer " + token, 404, ""},
      {"GET", "/api/v1/x/../auth_items", "", 401, kMissing},
      {"OPTIONS", "/api/v1/auth_items", "", 405, ""},  // no preflight: routing answers
      {"POST", "/api/v1/auth/logout", "", 200, R"({"message":"Logout successful","success":true})"},
      // The login routes list POST alone: an override names a method they do not have.
      {"POST", "/api/v1/auth/logout?_method=DELETE", "", 405, "Method Not Allowed\n"},
      {"POST", "/api/v1/auth/login?_method=PUT", "", 405, "Method Not Allowed\n"},
      {"GET", "/health", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " [" + c.authorization + "]");
    std::map<std::string, std::string> headers;
    if (!c.authorization.empty()) headers["Authorization"] = c.authorization;
    HttpReply r = server_->Send(c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Rows with an empty body check the status alone, as their replies hold record data or an
    // error page.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Every refusal must be JSON, whichever of the two texts it carries.
    if (c.status == 401) {
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    }
  }
  // The reason a token failed reaches the log only, with the secret's length, never the
  // secret.
  std::string log = dir_.Read("logs/app.log");
  // 16 is the length of the jwt_secret written in SetUp.
  EXPECT_NE(log.find("[JWT-DEBUG] jwtSecretLen=16 tokenLen="), std::string::npos);
  // The static token shares only its first characters with the secret, so it could not trigger
  // this search if it were logged.
  EXPECT_EQ(log.find("auth-test-secret"), std::string::npos);
}

// The stored digest of user 42 begins with 6, so an answered "startswith" filter would confirm a
// digit of it. Sorting by the column would likewise reveal its order. "salt" is refused although
// the table description does not hide it, and the email row shows that ordinary filters on this
// table still work.
TEST_P(Auth, TheUserTablesDigestAndSaltCannotBeFilteredOrSortedOn) {
  const std::string auth = "Bearer " + kStatic;
  struct {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/auth_users?parola__startswith=6", 400,
       errorBody("Invalid filter field: parola__startswith")},
      {"/api/v1/auth_users?parola=x", 400, errorBody("Invalid filter field: parola")},
      {"/api/v1/auth_users?salt=s1", 400, errorBody("Invalid filter field: salt")},
      {"/api/v1/auth_users?sortby=parola", 400, errorBody("Invalid sort field: parola")},
      {"/api/v1/auth_users?email=ana@example.com", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = get(c.target, auth);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The plain Auth fixture does not set SessionOn. The credentials are right, so the 500 comes from
// the missing sessions and not from the login. The client sees a general text, while the log names
// the setting to change.
TEST_P(Auth, SessionLoginWithoutSessionsIsRefusedAndStoresNothing) {
  HttpReply r =
      server_->Send("POST", "/api/v1/auth/login-session", {{"Content-Type", "application/json"}},
                    R"({"email": "ana@example.com", "parola": "parola1"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("Internal server error"));
  EXPECT_FALSE(r.Header("set-cookie"));
  EXPECT_NE(dir_.Read("logs/app.log").find("SessionOn"), std::string::npos);
}

// Each fixture needs its own instantiation, or its TEST_P cases have no parameters to run with.
// The dialect becomes the end of the test's name, so the dialects in the list must be distinct and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(, Auth, ::testing::ValuesIn(testing_support::kLiveDatabases),
                         [](const auto& info) { return info.param.dialect; });
INSTANTIATE_TEST_SUITE_P(, AuthSessions, ::testing::ValuesIn(testing_support::kLiveDatabases),
                         [](const auto& info) { return info.param.dialect; });
INSTANTIATE_TEST_SUITE_P(, AuthLockout, ::testing::ValuesIn(testing_support::kLiveDatabases),
                         [](const auto& info) { return info.param.dialect; });

}  // namespace

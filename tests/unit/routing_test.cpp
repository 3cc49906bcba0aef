/*
 * Checks how a request's method and path lead to a route, from parsing the method name and
 * cleaning the path to the lookup in the table, and also the fields that the cross-origin filter
 * sets. The lookup takes paths that CleanPath has already tidied, so the cases for the server's
 * routes run both steps in that order. These cases use the routes that start-up registers, whereas
 * the matching rules are tried on small tables with numbered targets, where one rule can be seen
 * at a time. A match holds views into the path it was given, so the tests keep that path alive
 * while they read parameters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/routes.h"
#include "http/reply_head.h"
#include "routers/cors_filter.h"
#include "routers/method.h"
#include "routers/path_clean.h"
#include "routers/route_table.h"

namespace {

using routers::CleanPath;
using routers::Method;
using routers::RouteMatch;
using routers::RouteTable;

// --- Methods -----------------------------------------------------------------

TEST(Method, EveryRecognisedMethodRoundTrips) {
  // The order is part of the test: each name must stand at the position of its enum value, with
  // GET at 0 and UNLOCK at 15.
  const char* names[] = {"GET",      "POST",      "PUT",     "DELETE", "PATCH", "OPTIONS",
                         "HEAD",     "TRACE",     "CONNECT", "MKCOL",  "COPY",  "MOVE",
                         "PROPFIND", "PROPPATCH", "LOCK",    "UNLOCK"};
  // This stops the test before the loop if a method was added or removed without its name here,
  // since the loop uses the same index for kAllMethods.
  ASSERT_EQ(std::size(names), routers::kMethodCount);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto m = routers::ParseMethod(names[i]);
    ASSERT_TRUE(m.has_value()) << names[i];
    EXPECT_EQ(*m, routers::kAllMethods[i]) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*m), i) << names[i];
    EXPECT_EQ(routers::MethodName(*m), names[i]);
  }
}

// A name must match whole and in upper case. "GE" and "GETX" show that neither a prefix nor a
// longer word is enough, and "HEAD\n" that stray white space is not trimmed.
TEST(Method, OtherTextIsNoMethod) {
  const char* cases[] = {"",     "get",  "Get",  "delete", "FOO",    "PURGE",
                         " GET", "GET ", "GETX", "GE",     "HEAD\n", "M-SEARCH"};
  for (const char* c : cases) EXPECT_FALSE(routers::ParseMethod(c).has_value()) << '"' << c << '"';
}

// --- Cross-origin fields --------------------------------------------------------

// The head of a reply that passed the filter is the head of one with the cross-origin
// fields set one by one after whatever was set before the filter ran.
TEST(CorsFilter, FieldsFollowThoseSetBefore) {
  namespace bh = boost::beast::http;
  const std::pair<bh::field, const char*> common[] = {
      {bh::field::access_control_allow_credentials, "true"},
      {bh::field::access_control_allow_origin, "*"},
      {bh::field::access_control_expose_headers, "Content-Length"},
  };
  struct {
    const char* name;
    bool preflight;
    // A field set earlier, as the server or session code might do; nullopt starts from an
    // untouched reply.
    std::optional<std::pair<bh::field, const char*>> before;
  } cases[] = {
      {"nothing set before", false, std::nullopt},
      {"the dev mode's server field", false, {{bh::field::server, "tablegate/1.0"}}},
      {"a new session's cookie", false, {{bh::field::set_cookie, "s=1; Path=/"}}},
      {"a preflight", true, std::nullopt},
      {"a preflight after a cookie", true, {{bh::field::set_cookie, "s=1; Path=/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.msg.method(c.preflight ? bh::verb::options : bh::verb::get);
    // OPTIONS alone does not make a preflight: a browser's preflight also names the method it
    // intends to use in this field.
    if (c.preflight) req.msg.set(bh::field::access_control_request_method, "PUT");
    http::Response got, want;
    // Both replies start with the same earlier field, so any difference between the two heads
    // comes from the filter.
    for (http::Response* res : {&got, &want}) {
      if (c.before) res->set(c.before->first, c.before->second);
    }
    EXPECT_EQ(routers::CorsFilter(req, got), c.preflight);
    if (c.preflight) want.result(bh::status::ok);
    for (const auto& [field, value] : common) want.set(field, value);
    want.set(bh::field::access_control_allow_methods, "GET,POST,PUT,DELETE,OPTIONS");
    if (!c.preflight) {
      want.set(bh::field::access_control_allow_headers, "Origin,Authorization,Content-Type,Accept");
    }
    // Comparing the written heads rather than single fields also catches a changed order or an
    // extra field. Both strings start empty because the text is appended to them.
    std::string got_head, want_head;
    http::AppendReplyHead(got, got_head);
    http::AppendReplyHead(want, want_head);
    EXPECT_EQ(got_head, want_head);
  }
}

// --- Path cleaning -----------------------------------------------------------

TEST(PathClean, Cases) {
  // Cleaning works segment by segment: "." is skipped and ".." removes the segment kept before it.
  // For "/a/b/./../c", a and b are kept, "." changes nothing, ".." removes b, and c follows,
  // giving "/a/c". A segment such as "..." or "..b" is an ordinary name, and a final "/" goes
  // unless it is the whole path.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/health", "/health"},
      {"///a///b//", "/a/b"},
      {"/api/v1/users/", "/api/v1/users"},
      {"/api/v1/users//5", "/api/v1/users/5"},
      {"/api/v1/x/../users", "/api/v1/users"},
      {"/a/./b", "/a/b"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../..", "/"},
      {"/a/b/./../c", "/a/c"},
      {"/a/b/../../../c", "/c"},  // the third ".." has nothing before it
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/../../a/./b/", "/a/b"},
      {"/a//..//b", "/b"},  // runs of "/" go first, so ".." still removes "a"
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c/b./c..", "/a/..b/.c/b./c.."},
      {"/A/B", "/A/B"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},  // nothing is decoded
      {"/api/v1/users.json", "/api/v1/users.json"},
      // Not beginning with "/": returned as given, and such paths match no route.
      {"", ""},
      {"api/v1", "api/v1"},
      {"a//b/../", "a//b/../"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << '"' << c.in << '"';
}

// --- The server's route table -------------------------------------------------

// The routes exactly as start-up registers them.
class ServerRoutes {
 public:
  ServerRoutes() : router_(app::RegisterRoutes({}, services_)) {}
  // The path must already be cleaned and must outlive the result, whose parameter values point
  // into it.
  std::optional<RouteMatch> Find(Method m, std::string_view cleaned) const {
    return router_->Find(m, cleaned);
  }

 private:
  // Must stay declared before router_: members are initialised in this order, and the constructor
  // passes services_ to RegisterRoutes.
  controllers::Services services_;
  std::unique_ptr<routers::Router> router_;
};

// These must equal the registered patterns character for character, as a match reports the pattern
// it reached and the test compares the text.
constexpr const char* kHealth = "/health";
constexpr const char* kTable = "/api/v1/:table";
constexpr const char* kRecord = "/api/v1/:table/:id";
constexpr const char* kLogin = "/api/v1/auth/login";
constexpr const char* kLoginSession = "/api/v1/auth/login-session";
constexpr const char* kLogout = "/api/v1/auth/logout";
constexpr const char* kRaw = "/api/v1/raw";

// The parameters are compared for every route found, so a case such as {kHealth} also demands that
// both "table" and "id" come back empty.
struct Want {
  const char* pattern;  // nullptr: no route
  const char* table = "";
  const char* id = "";
};

struct RouteCase {
  const char* method;
  const char* path;  // as it arrives, cleaned before lookup
  Want want;
};

TEST(Routing, ServerRouteTable) {
  // A fixed route that lacks the method does not end the search. For HEAD on "/api/v1/raw", the
  // fixed route takes GET only, so the lookup goes on to "/api/v1/:table" with "raw" as the table.
  // For PATCH on "/api/v1/auth/login", the login route takes only POST and the record route does
  // not take PATCH either, so nothing is found.
  const RouteCase cases[] = {
      // Health, registered for every method; the handler answers the ones it lacks.
      {"GET", "/health", {kHealth}},
      {"HEAD", "/health", {kHealth}},
      {"PATCH", "/health", {kHealth}},
      {"UNLOCK", "/health", {kHealth}},
      {"GET", "/health.json", {kHealth}},
      {"GET", "/health.xml", {kHealth}},
      {"POST", "/health.html", {kHealth}},
      {"GET", "/health.txt", {nullptr}},
      {"GET", "/health/", {kHealth}},
      {"GET", "/../health", {kHealth}},
      {"GET", "/healthz", {nullptr}},
      {"GET", "/Health", {nullptr}},
      // Authentication routes: POST only.
      {"POST", "/api/v1/auth/login", {kLogin}},
      {"POST", "/api/v1/auth/login-session", {kLoginSession}},
      {"POST", "/api/v1/auth/logout", {kLogout}},
      {"POST", "/api/v1/auth/login.json", {kLogin}},
      {"POST", "/api/v1/auth/login-session.xml", {kLoginSession}},
      // Other methods reach the record routes, which take GET, PUT and DELETE only; a
      // suffix stays part of the parameter.
      {"GET", "/api/v1/auth/login", {kRecord, "auth", "login"}},
      {"PUT", "/api/v1/auth/login", {kRecord, "auth", "login"}},
      {"DELETE", "/api/v1/auth/login", {kRecord, "auth", "login"}},
      {"GET", "/api/v1/auth/login.json", {kRecord, "auth", "login.json"}},
      {"PATCH", "/api/v1/auth/login", {nullptr}},
      {"POST", "/api/v1/auth/login/5", {nullptr}},
      // The raw query: GET only; other methods reach the table named raw.
      {"GET", "/api/v1/raw", {kRaw}},
      {"GET", "/api/v1/raw.json", {kRaw}},
      {"HEAD", "/api/v1/raw", {kTable, "raw"}},
      {"POST", "/api/v1/raw", {kTable, "raw"}},
      {"DELETE", "/api/v1/raw", {kTable, "raw"}},
      {"GET", "/api/v1/raw/5", {kRecord, "raw", "5"}},
      // Tables, registered for every method.
      {"POST", "/api/v1/auth", {kTable, "auth"}},
      {"GET", "/api/v1/users", {kTable, "users"}},
      {"POST", "/api/v1/users", {kTable, "users"}},
      {"PATCH", "/api/v1/users", {kTable, "users"}},
      {"OPTIONS", "/api/v1/users", {kTable, "users"}},
      {"GET", "/api/v1/users/", {kTable, "users"}},
      {"GET", "/api/v1/users.json", {kTable, "users.json"}},
      {"GET", "/api/v1/x/../users", {kTable, "users"}},
      {"GET", "/api/v1/users/5/..", {kTable, "users"}},
      {"GET", "/api/v1/users/5", {kRecord, "users", "5"}},
      {"PUT", "/api/v1/users/5", {kRecord, "users", "5"}},
      {"DELETE", "/api/v1/users/5", {kRecord, "users", "5"}},
      {"GET", "/api/v1/users//5", {kRecord, "users", "5"}},
      {"GET", "/api/v1/users/5.json", {kRecord, "users", "5.json"}},
      {"GET", "/api/v1/users/./5/", {kRecord, "users", "5"}},
      {"POST", "/api/v1/users/5", {nullptr}},
      {"PATCH", "/api/v1/users/5", {nullptr}},
      {"HEAD", "/api/v1/users/5", {nullptr}},
      {"GET", "/api/v1/users/5/6", {nullptr}},
      {"GET", "/api/v1/nothing/here/at/all", {nullptr}},
      // Case-sensitive, and nothing at the prefix or above it.
      {"GET", "/API/v1/users", {nullptr}},
      {"GET", "/api/V1/users", {nullptr}},
      {"GET", "/api/v1", {nullptr}},
      {"GET", "/api/v1/", {nullptr}},
      {"POST", "/api/v1", {nullptr}},
      {"GET", "/api/v1.json", {nullptr}},
      {"GET", "/api", {nullptr}},
      {"GET", "/", {nullptr}},
      {"GET", "", {nullptr}},
      {"GET", "api/v1/users", {nullptr}},
      {"GET", "health", {nullptr}},
  };

  const ServerRoutes table;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " \"" + c.path + "\"");
    const auto method = routers::ParseMethod(c.method);
    ASSERT_TRUE(method.has_value());
    // Kept in a named string because the match views into it; passing CleanPath's result straight
    // to Find would leave the parameters dangling at the end of that statement.
    const std::string cleaned = CleanPath(c.path);
    const std::optional<RouteMatch> m = table.Find(*method, cleaned);
    if (c.want.pattern == nullptr) {
      // The message reads the match only when the expectation fails, which is exactly when there
      // is one.
      EXPECT_FALSE(m.has_value()) << "reached " << m->pattern;
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->pattern, c.want.pattern);
    const std::string_view pattern = c.want.pattern;
    // True only for routes added with a method list. The health and table routes are registered
    // for every method, so a match on them reports false.
    EXPECT_EQ(m->explicit_methods, pattern != kHealth && pattern != kTable);
    EXPECT_EQ(m->Param("table"), c.want.table);
    EXPECT_EQ(m->Param("id"), c.want.id);
  }
}

// The lookup does not repair a path that skipped cleaning: an empty segment matches nothing,
// not even a parameter.
TEST(Routing, EmptySegmentsOfUncleanedPathsMatchNothing) {
  const ServerRoutes table;
  // Cleaning would turn the first three into paths that do match: the users table, its record 5
  // and "/health". The last would become "/api/v1", which has no route even then.
  const char* paths[] = {"/api/v1/users/", "/api/v1/users//5", "//health", "/api/v1//"};
  for (const char* p : paths) EXPECT_FALSE(table.Find(Method::kGet, p).has_value()) << p;
}

// --- Matching rules on small tables ------------------------------------------

TEST(Routing, ParamValuesAndNames) {
  RouteTable t;
  // An empty method list registers the route for every method. The number is the target that a
  // match hands back.
  t.Add("/api/v1/:table/:id", {}, 7);
  const std::string path = "/api/v1/users/42";
  const auto m = t.Find(Method::kGet, path);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Param("table"), "users");
  // The colon before a name is optional when asking for a value.
  EXPECT_EQ(m->Param(":table"), "users");
  EXPECT_EQ(m->Param("id"), "42");
  EXPECT_EQ(m->Param(":id"), "42");
  // An unknown name gives empty text rather than an error, so a caller cannot tell a misspelt name
  // from an absent parameter.
  EXPECT_EQ(m->Param("key"), "");
  EXPECT_EQ(m->Param(""), "");
  EXPECT_EQ(m->Param(":"), "");
  ASSERT_EQ(m->params.size(), 2u);
  // Parameters are listed in the order of the pattern, with their names stored without the colon.
  EXPECT_EQ(m->params[0].first, "table");
  EXPECT_EQ(m->params[1].first, "id");
  // The values view into the path given to Find.
  EXPECT_EQ(m->Param("id").data(), path.data() + path.size() - 2);
}

// A fixed segment is preferred, but the choice is undone when nothing below it fits. For
// "/a/b/c/e", fixed "b" leads to "c", which has only "d" below it, and to ":y", which has only
// "f". The lookup returns to "/a", takes "b" as x and reaches target 2. The empty y expected there
// shows that a value tried on an abandoned branch does not stay in the match.
TEST(Routing, BacktracksFromAFixedBranchThatFailsDeeper) {
  RouteTable t;
  t.Add("/a/b/c/d", {}, 1);
  t.Add("/a/:x/c/e", {}, 2);
  t.Add("/a/b/:y/f", {}, 3);
  struct {
    const char* path;
    // The targets begin at 1, which leaves -1 free to mean that no route is expected.
    int want;
    const char* x;
    const char* y;
  } cases[] = {
      {"/a/b/c/d", 1, "", ""},
      {"/a/b/c/e", 2, "b", ""},  // fixed "b" then "c" both fail two
                                 // levels down
      {"/a/b/c/f", 3, "", "c"},  // fixed "c" fails below, the parameter beside it works
      {"/a/z/c/e", 2, "z", ""},
      {"/a/b/c", -1, "", ""},
      {"/a/b/c/g", -1, "", ""},
  };
  for (const auto& c : cases) {
    const auto m = t.Find(Method::kGet, c.path);
    if (c.want < 0) {
      EXPECT_FALSE(m.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(m->target, c.want) << c.path;
    EXPECT_EQ(m->Param("x"), c.x) << c.path;
    EXPECT_EQ(m->Param("y"), c.y) << c.path;
  }
}

// The suffixes .json, .xml and .html, in lower case only, can be dropped to reach a fixed segment,
// and that comes before a parameter: "/docs.json" goes to target 1 and not to ":name". When a
// parameter takes the segment instead, it keeps the suffix, as in "/docs/other.json", where page
// is "other.json". Dropping it from "/.json" leaves no name at all, so ":name" gets ".json".
TEST(Routing, SuffixRule) {
  RouteTable t;
  t.Add("/docs", {}, 1);
  t.Add("/docs/intro", {}, 2);
  t.Add("/guide/part", {}, 3);  // "/guide" ends no route
  t.Add("/:name", {}, 4);
  t.Add("/docs/:page", {}, 5);
  struct {
    const char* path;
    int want;
    const char* param;  // the value of :name or :page
  } cases[] = {
      {"/docs.json", 1, ""},
      {"/docs.xml", 1, ""},
      {"/docs.html", 1, ""},
      {"/docs.htm", 4, "docs.htm"},
      {"/docs.JSON", 4, "docs.JSON"},
      {"/docs.json.json", 4, "docs.json.json"},  // one suffix only
      {"/docs/intro.json", 2, ""},
      {"/docs.json/intro", -1, ""},      // only the last segment loses a suffix
      {"/guide.json", 4, "guide.json"},  // the fixed segment must end a route
      {"/other.json", 4, "other.json"},
      {"/docs/other.json", 5, "other.json"},
      {"/.json", 4, ".json"},
  };
  for (const auto& c : cases) {
    const auto m = t.Find(Method::kGet, c.path);
    if (c.want < 0) {
      EXPECT_FALSE(m.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(m->target, c.want) << c.path;
    // Only target 5 has ":page". For the fixed routes the lookup of "name" must give empty text,
    // which shows that no parameter was recorded on the way.
    EXPECT_EQ(c.want == 5 ? m->Param("page") : m->Param("name"), c.param) << c.path;
  }
}

// Two calls to Add for one path join their methods instead of the second replacing the first,
// provided the lists do not overlap.
TEST(Routing, RoutesAreHeldPerMethod) {
  static constexpr Method kGetHead[] = {Method::kGet, Method::kHead};
  static constexpr Method kPost[] = {Method::kPost};
  RouteTable t;
  t.Add("/x", kGetHead, 1);
  t.Add("/x", kPost, 2);
  t.Add("/y", {}, 3);
  for (Method m : routers::kAllMethods) {
    SCOPED_TRACE(routers::MethodName(m));
    const auto x = t.Find(m, "/x");
    // For example, HEAD expects 1, POST expects 2 and PUT, which neither list names, expects -1.
    const int want_x = m == Method::kGet || m == Method::kHead ? 1 : m == Method::kPost ? 2 : -1;
    EXPECT_EQ(x.has_value() ? x->target : -1, want_x);
    if (x) {
      EXPECT_TRUE(x->explicit_methods);
    }
    const auto y = t.Find(m, "/y");
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->target, 3);
    // An empty list matches each method, yet the match reports that none was named explicitly.
    EXPECT_FALSE(y->explicit_methods);
  }
}

TEST(Routing, RootPatternAndReplacement) {
  RouteTable t;
  // A table without routes answers even the root path with no match.
  EXPECT_FALSE(t.Find(Method::kGet, "/").has_value());
  t.Add("/", {}, 1);
  t.Add("/a", {}, 2);
  static constexpr Method kGet[] = {Method::kGet};
  t.Add("/a", kGet, 3);  // replaces GET only
  const auto root = t.Find(Method::kGet, "/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->target, 1);
  EXPECT_EQ(root->pattern, "/");
  // For a method that both calls cover, the later Add wins, so GET gives 3. POST still finds the
  // route added for every method and gives 2.
  EXPECT_EQ(t.Find(Method::kGet, "/a")->target, 3);
  EXPECT_EQ(t.Find(Method::kPost, "/a")->target, 2);
  // The root pattern matches "/" alone and does not catch paths that have no route of their own.
  EXPECT_FALSE(t.Find(Method::kGet, "/b").has_value());
}

// Parameter names belong to the route, not to the position in the tree. Both patterns accept "v"
// as their first segment, and what follows decides which name it gets: "/v/x" stores it as a,
// "/v/y" as b.
TEST(Routing, ParametersOfDifferentNamesAtOnePosition) {
  RouteTable t;
  t.Add("/:a/x", {}, 1);
  t.Add("/:b/y", {}, 2);
  const auto x = t.Find(Method::kGet, "/v/x");
  const auto y = t.Find(Method::kGet, "/v/y");
  ASSERT_TRUE(x.has_value());
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(x->target, 1);
  EXPECT_EQ(x->Param("a"), "v");
  // The name used by the other route at this position must not appear in the match, or a handler
  // could read a parameter that its pattern never declared.
  EXPECT_EQ(x->Param("b"), "");
  EXPECT_EQ(y->target, 2);
  EXPECT_EQ(y->Param("b"), "v");
  EXPECT_EQ(y->Param("a"), "");
}

}  // namespace

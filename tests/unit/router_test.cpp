#include "routers/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "http/memory_session_store.h"
#include "routers/guard_filter.h"

namespace {

using routers::Context;
using routers::Method;
using routers::Router;

http::Request request(const std::string& method, const std::string& target,
                      const std::string& body = "",
                      const std::string& content_type = "application/json") {
  http::Request req;
  req.msg.method_string(method);
  req.msg.target(target);
  req.msg.set(boost::beast::http::field::content_type, content_type);
  req.msg.body() = body;
  return req;
}

struct Seen {
  std::string op, table, id, body;
  std::vector<std::string> form;
};

// Operations here read nothing of the state built at start-up.
const controllers::Services kNoServices;

Router makeRouter(routers::RouterSettings settings, Seen& seen) {
  Router r(settings, kNoServices);
  auto record = [&seen](std::string op) {
    return [&seen, op](Context& ctx) {
      seen = {op, std::string(ctx.Param("table")), std::string(ctx.Param("id")), ctx.req.body, {}};
      for (auto p : ctx.req.form) seen.form.emplace_back(p.name);
    };
  };
  r.Add("/api/v1/:table", routers::HandlerOps{.Get = record("list"),
                                              .Post = record("create"),
                                              .Put = record("update"),
                                              .Delete = record("delete")});
  r.Add("/api/v1/:table/:id", Method::kGet, record("read"));
  // Routes with a method list: one method, two methods, and a fixed path under the second.
  r.Add("/login", Method::kPost, record("login"));
  r.Add("/items/:id", Method::kPost, record("post item"));
  r.Add("/items/:id", Method::kPut, record("put item"));
  r.Add("/items/special", Method::kPut, record("put special"));
  r.Add("/boom", routers::HandlerOps{.Get =
                                         [](Context& ctx) {
                                           ctx.res.result(418);
                                           throw std::runtime_error("kaput");
                                         },
                                     .Post = [](Context&) { throw 42; },
                                     .Put = {},
                                     .Delete = {}});
  return r;
}

// A request said to need no operation never reaches one: the server answers such requests
// on threads that never wait for the database. The test may err the other way only (a HEAD
// on a route without a method list is answered 405, yet taken as an ordinary request).
TEST(Router, ARequestThatNeedsNoOperationNeverRunsOne) {
  Seen seen;
  Router r = makeRouter({.copy_body = false, .max_body = 1000, .dev = false}, seen);
  struct {
    const char* method;
    const char* target;
    bool needs_none;
  } cases[] = {
      {"GET", "/api/v1/users", false},    {"GET", "/api/v1/us%65rs/7?x=1", false},
      {"HEAD", "/api/v1/users", false},   {"DELETE", "/api/v1/users", false},
      {"GET", "/api/v1//users/", false},   // cleaned as Handle cleans it
      {"PUT", "/api/v1/users/7", true},    // the route knows no PUT
      {"OPTIONS", "/api/v1/users", true},  // preflight or 405
      {"BREW", "/api/v1/users", true},     // no such method
      {"GET", "/nowhere", true},           // no route
      {"GET", "/api/v1/a/b/c", true},      // no route that deep
      {"GET", "/api/v1/users%zz", true},   // malformed escape: 400
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Request req = request(c.method, c.target);
    EXPECT_EQ(r.NeedsNoOperation(req.msg), c.needs_none);
    seen = {};
    http::Response res;
    r.Handle(req, res);
    if (c.needs_none) {
      EXPECT_EQ(seen.op, "") << res.result_int();
    }
  }
}

TEST(Router, MethodOverrideAndBodies) {
  Seen seen;
  Router r = makeRouter({.copy_body = true, .max_body = 1000, .dev = false}, seen);
  struct {
    const char* method;
    const char* target;
    const char* body;
    const char* content_type;
    const char* op;
  } cases[] = {
      {"POST", "/api/v1/users?_method=DELETE", "", "application/json", "delete"},
      {"POST", "/api/v1/users?_method=PUT", "", "application/json", "update"},
      {"POST", "/api/v1/users?_method=put", "", "application/json", "create"},
      {"POST", "/api/v1/users", "_method=DELETE&x=1", "application/x-www-form-urlencoded",
       "delete"},
      {"GET", "/api/v1/users?_method=DELETE", "", "application/json", "list"},
      {"POST", "/api/v1/users", "{\"a\":1}", "application/json", "create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    seen = {};
    auto req = request(c.method, c.target, c.body, c.content_type);
    http::Response res;
    r.Handle(req, res);
    EXPECT_EQ(seen.op, c.op);
    EXPECT_EQ(seen.table, "users");
  }
  EXPECT_EQ(seen.body, "{\"a\":1}");

  // A POST on a path that only GET serves is not rescued by the override.
  auto req = request("POST", "/api/v1/users/5?_method=PUT");
  http::Response res;
  r.Handle(req, res);
  EXPECT_EQ(res.result_int(), 404);

  // On a route with a method list, the override takes the operation that the route matched
  // for POST lists for the method chosen, or none.
  struct {
    const char* target;
    const char* body;
    const char* op;  // empty: 405
    const char* id;
  } listed[] = {
      {"/login?_method=PUT", "", "", ""},
      {"/login", "_method=DELETE", "", ""},
      {"/login?_method=put", "", "login", ""},
      {"/items/7?_method=PUT", "", "put item", "7"},
      {"/items/special?_method=PUT", "", "put item", "special"},
      {"/items/7?_method=DELETE", "", "", ""},
  };
  for (const auto& c : listed) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    seen = {};
    auto lreq = request("POST", c.target, c.body, "application/x-www-form-urlencoded");
    http::Response lres;
    r.Handle(lreq, lres);
    EXPECT_EQ(seen.op, c.op);
    EXPECT_EQ(seen.id, c.id);
    if (std::string_view(c.op).empty()) {
      EXPECT_EQ(lres.result_int(), 405);
      EXPECT_EQ(lres.body(), "Method Not Allowed\n");
    }
  }

  // Multipart bodies give form fields but no body.
  std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"_method\"\r\n\r\nPUT\r\n--XyZ--\r\n";
  seen = {};
  auto mp = request("POST", "/api/v1/users", multipart, "multipart/form-data; boundary=XyZ");
  http::Response mp_res;
  r.Handle(mp, mp_res);
  EXPECT_EQ(seen.op, "update");
  EXPECT_EQ(seen.body, "");
}

TEST(Router, BodiesAreDroppedWhenNotCopied) {
  Seen seen;
  Router r = makeRouter({.copy_body = false, .max_body = 1000, .dev = false}, seen);
  auto req = request("POST", "/api/v1/users", "{\"a\":1}");
  http::Response res;
  r.Handle(req, res);
  EXPECT_EQ(seen.op, "create");
  EXPECT_EQ(seen.body, "");
}

TEST(Router, FailureInsideAnOperation) {
  Seen seen;
  for (bool dev : {false, true}) {
    Router r = makeRouter({.copy_body = true, .max_body = 1000, .dev = dev}, seen);
    auto get = request("GET", "/boom");
    http::Response res;
    r.Handle(get, res);
    EXPECT_EQ(res.result_int(), 418);  // the status the operation had set
    EXPECT_EQ(res.body().empty(), !dev);
    if (dev) {
      EXPECT_NE(res.body().find("kaput"), std::string::npos);
    }

    auto post = request("POST", "/boom");
    http::Response post_res;
    r.Handle(post, post_res);
    EXPECT_EQ(post_res.result_int(), 500);
  }
}

// A store whose every operation fails, as a shared store does when its server is gone.
class FailingStore final : public http::SessionStore {
 public:
  base::Result<http::SessionPtr> Start() override { return base::Error("store down"); }
  base::Result<http::SessionPtr> Find(std::string_view) override {
    return base::Error("store down");
  }
  base::Error Destroy(std::string_view) override { return base::Error("store down"); }
  std::optional<size_t> Held() const override { return std::nullopt; }
};

TEST(Router, SessionAttachedBeforeTheOperation) {
  controllers::Services services;
  services.sessions = std::make_unique<http::MemorySessionStore>();
  services.session_cookie.name = "sid";
  Router r({}, services);
  http::SessionPtr seen;
  r.Add("/api/v1/:table", Method::kGet, [&seen](Context& ctx) { seen = ctx.req.session; });

  // First contact: a new session and the cookie that names it.
  auto first = request("GET", "/api/v1/users");
  http::Response first_res;
  r.Handle(first, first_res);
  ASSERT_NE(seen, nullptr);
  std::string id = seen->Id();
  EXPECT_EQ(first_res[boost::beast::http::field::set_cookie],
            std::string("sid=").append(id).append("; Path=/; HttpOnly"));

  // The cookie brings the same session back, and no new cookie is set.
  for (std::string cookie :
       {std::string("sid=").append(id), std::string("other=1; sid=").append(id).append("; x=2")}) {
    auto again = request("GET", "/api/v1/users");
    again.msg.set(boost::beast::http::field::cookie, cookie);
    http::Response again_res;
    r.Handle(again, again_res);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->Id(), id) << cookie;
    EXPECT_EQ(again_res.count(boost::beast::http::field::set_cookie), 0u) << cookie;
  }

  // An unknown or malformed id gets a new session.
  const std::string unknown(32, '0');
  for (std::string cookie :
       {std::string("sid=").append(unknown), std::string("sid=../x"), std::string("sid=")}) {
    auto other = request("GET", "/api/v1/users");
    other.msg.set(boost::beast::http::field::cookie, cookie);
    http::Response other_res;
    r.Handle(other, other_res);
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(seen->Id(), id) << cookie;
    EXPECT_EQ(other_res.count(boost::beast::http::field::set_cookie), 1u) << cookie;
  }
}

// A store that fails leaves the request without a session, marked as failed, rather than
// refusing it: the guard then lets a bearer or static token through and answers 500
// internal_error to a request that would need the session.
TEST(Router, SessionStoreFailureLeavesTokensWorking) {
  controllers::Services services;
  services.sessions = std::make_unique<FailingStore>();
  services.auth.static_token = "static-secret";
  Router r({}, services);
  r.AddFilter("/api/v1", [&services](http::Request& req, http::Response& res) {
    return routers::GuardFilter(services, req, res);
  });
  int ran = 0;
  r.Add("/api/v1/:table", Method::kGet, [&ran](Context& ctx) {
    ++ran;
    EXPECT_EQ(ctx.req.session, nullptr);
    EXPECT_TRUE(ctx.req.session_failed);
    ctx.res.result(200);
  });
  struct Case {
    std::string cookie;
    std::string authorization;
    unsigned status;
  };
  const std::string id(32, 'a');
  const Case cases[] = {
      {"", "", 500},
      {"tablegatesessionid=" + id, "", 500},
      {"", "Bearer static-secret", 200},
      {"tablegatesessionid=" + id, "Bearer static-secret", 200},
      {"", "Bearer not-a-token", 401},
  };
  for (const Case& c : cases) {
    auto req = request("GET", "/api/v1/users");
    if (!c.cookie.empty()) req.msg.set(boost::beast::http::field::cookie, c.cookie);
    if (!c.authorization.empty()) {
      req.msg.set(boost::beast::http::field::authorization, c.authorization);
    }
    http::Response res;
    const int before = ran;
    r.Handle(req, res);
    EXPECT_EQ(res.result_int(), c.status) << c.cookie << " " << c.authorization;
    EXPECT_EQ(ran - before, c.status == 200 ? 1 : 0) << c.cookie << " " << c.authorization;
    if (c.status == 500) {
      EXPECT_NE(res.body().find("\"success\":false"), std::string::npos) << res.body();
      EXPECT_EQ(res.count(boost::beast::http::field::set_cookie), 0u);
    }
  }
}

}  // namespace

#pragma once
// The state that start-up builds and every request only reads: typed settings, the message
// catalogue, the table registry, the dialect, the connection pool and the secrets of the
// request guard. Built once by app/ before serving and handed down through each request's
// Context as a const reference, so handlers share it across threads without locks; the
// pool, the lockout table and the session store are the only members with state of their
// own, and each locks itself, beside the counts, which requests add to without a lock.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/metrics.h"
#include "controllers/api_error.h"
#include "db/dialect.h"
#include "db/pool.h"
#include "http/json_reply.h"
#include "http/session_cookie.h"
#include "http/session_store.h"
#include "messages/catalogue.h"
#include "middleware/auth_settings.h"
#include "middleware/lockout.h"
#include "models/registry.h"

namespace controllers {

// Settings of the resource API.
struct ApiSettings {
  int64_t max_page_limit = 100;  // the largest page a listing gives
  std::string app_name;          // "appname", shown by health
  std::string run_mode;          // "runmode" as written, shown by health
  bool allow_raw_query = false;  // GET /api/v1/raw runs clients' own SELECT statements
};

// What requests count as they are answered, for the metrics endpoint; any thread adds.
struct RequestCounts {
  // Error replies by kind, for the kinds that IsDatabaseError picks.
  std::array<base::Counter, kApiErrors.size()> database_errors;
  base::Counter login_failures;  // failed logins, as the lockout counts them
};

struct Services {
  ApiSettings api;
  http::ReplySettings replies;
  messages::Catalogue catalogue;
  models::Registry registry;
  middleware::AuthSettings auth;
  std::unique_ptr<middleware::Lockout> lockout;  // set before serving starts; locks itself
  http::SessionCookieSettings session_cookie;
  std::unique_ptr<http::SessionStore> sessions;  // null while sessions are off; locks itself
  db::Dialect dialect = db::Dialect::kPostgreSQL;
  std::unique_ptr<db::Pool> pool;  // set before serving starts
  std::string openapi_document;    // the API's OpenAPI document, built before serving starts
  RequestCounts counts;
};

}  // namespace controllers

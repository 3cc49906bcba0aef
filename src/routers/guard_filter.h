#pragma once
// The request guard, the filter on /api/v1 and every path below it: OPTIONS requests and
// the three login routes pass; every other request needs a bearer token (the static token
// or one signed by this server) or, without one, a logged-in session. A refusal is the 401
// reply of middleware::sendUnauthorized with the text of missing_token or invalid_token. A
// request without a bearer token whose session the store failed to attach or read gets 500
// internal_error instead, with the store's failure logged.

#include <string_view>

#include "controllers/services.h"
#include "http/request.h"
#include "routers/router.h"

namespace routers {

inline constexpr std::string_view kLoginRoute = "/api/v1/auth/login";
inline constexpr std::string_view kLoginSessionRoute = "/api/v1/auth/login-session";
inline constexpr std::string_view kLogoutRoute = "/api/v1/auth/logout";

// Answers true when it has refused the request. The login routes are recognised by the
// route the router found for the request before the filters ran (route_pattern).
bool GuardFilter(const controllers::Services& services, http::Request& req, http::Response& res);

}  // namespace routers

#pragma once
// The cross-origin filter, first of the filters on every path. Every request gets the
// cross-origin headers (all origins, credentials allowed); an OPTIONS request that asks
// for a method or headers is a preflight and is answered 200 with an empty body here.

#include "http/request.h"

namespace routers {

// Answers true when it has answered a preflight, which ends the request.
bool CorsFilter(http::Request& req, http::Response& res);

}  // namespace routers

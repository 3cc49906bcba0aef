#pragma once
// The request line of the run mode "dev": one debug line per request once it has been
// answered, written only when the log level lets debug lines through.

#include <chrono>

#include "http/request.h"

namespace app {

// Logs `req`, answered with `res` after `took`. The client is the first entry of
// X-Forwarded-For when the request has one, else the peer; the route is the one the router
// found for the request's own method and cleaned path. Any thread may call it.
void LogRequest(const http::Request& req, const http::Response& res, std::chrono::nanoseconds took);

}  // namespace app

#pragma once
// The typed settings that start-up reads from the configuration file, one struct per
// folder that uses them. Absent or unreadable optional settings take their defaults.

#include <chrono>

#include "app/config.h"
#include "controllers/services.h"
#include "http/json_reply.h"
#include "http/server.h"
#include "routers/router.h"

namespace app {

// An optional positive integer setting; zero, negative or not set gives `fallback`.
long long PositiveOr(const Config& config, std::string_view key, long long fallback);

// A setting's value narrowed to int: beyond its range, the nearer end of it.
int ClampedInt(long long value);

// A duration in seconds, bounded to a century, far beyond any useful wait, so that no
// deadline computed from it overflows.
std::chrono::seconds BoundedSeconds(long long seconds);

// EnableGzip, gzipMinLength, gzipCompressLevel, includedMethods, and the indentation of
// the run mode.
http::ReplySettings ReadReplySettings(const Config& config);

// CopyRequestBody, MaxMemory, and whether the run mode is "dev".
routers::RouterSettings ReadRouterSettings(const Config& config);

// max_page_limit, appname, runmode, allow_raw_query.
controllers::ApiSettings ReadApiSettings(const Config& config);

// auth_table, auth_columns, auth_pass_column, auth_salt_column, with their defaults.
middleware::AuthConfig loadAuthConfig(const Config& config);

// SessionName and SessionCookieLifeTime.
http::SessionCookieSettings ReadSessionCookieSettings(const Config& config);

// EnableHTTP, HTTPAddr, HTTPPort, EnableHTTPS, HTTPSAddr, HTTPSPort, HTTPSCertFile,
// HTTPSKeyFile, AdminPort, AdminAddr, ServerTimeOut, HTTPReadHeaderTimeout, HTTPIdleTimeout,
// HTTPMaxConnections, MaxMemory, ShutdownTimeout; `max_open` pooled connections decide the
// number of workers, at most http::kMostWorkerThreads. A port out of range stays out of
// range, for http::Serve to refuse. The admin port, when on, has no handler yet.
http::ServerOptions ReadServerOptions(const Config& config, long long max_open);

}  // namespace app

#include "app/settings.h"

#include <algorithm>
#include <climits>

#include "base/text.h"

namespace app {

long long PositiveOr(const Config& config, std::string_view key, long long fallback) {
  auto v = config.Int(key);
  return v && *v > 0 ? *v : fallback;
}

int ClampedInt(long long value) {
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::chrono::seconds BoundedSeconds(long long seconds) {
  constexpr long long kCentury = 100LL * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(seconds, kCentury));
}

http::ReplySettings ReadReplySettings(const Config& config) {
  http::ReplySettings s;
  s.indent = config.RunMode().empty() ? false : config.RunMode() != "prod";
  s.gzip = config.Bool("EnableGzip").value_or(false);
  if (auto n = config.Int("gzipMinLength"); n && *n >= 0) s.min_length = static_cast<size_t>(*n);
  if (auto n = config.Int("gzipCompressLevel"); n && *n >= 0 && *n <= 9) {
    s.level = static_cast<int>(*n);
  }
  std::string methods = config.String("includedMethods");
  if (!methods.empty()) {
    s.methods.clear();
    for (auto m : base::Split(methods, ';')) s.methods.push_back(base::ToUpper(base::Trim(m)));
  }
  return s;
}

routers::RouterSettings ReadRouterSettings(const Config& config) {
  routers::RouterSettings s;
  s.copy_body = config.Bool("CopyRequestBody").value_or(false);
  if (auto n = config.Int("MaxMemory"); n && *n > 0) s.max_body = static_cast<uint64_t>(*n);
  s.dev = config.RunMode() == "dev";
  return s;
}

controllers::ApiSettings ReadApiSettings(const Config& config) {
  controllers::ApiSettings s;
  s.max_page_limit = config.Int("max_page_limit").value_or(s.max_page_limit);
  s.app_name = config.String("appname");
  s.run_mode = config.RunMode();
  s.allow_raw_query = config.Bool("allow_raw_query").value_or(false);
  return s;
}

middleware::AuthConfig loadAuthConfig(const Config& config) {
  middleware::AuthConfig users;
  if (std::string table = config.String("auth_table"); !table.empty()) users.table = table;
  if (std::string columns = config.String("auth_columns"); !columns.empty()) {
    users.columns.clear();
    for (std::string_view c : base::Split(columns, ';')) {
      if (c = base::Trim(c); !c.empty()) users.columns.emplace_back(c);
    }
  }
  if (std::string pass = config.String("auth_pass_column"); !pass.empty()) users.pass_column = pass;
  users.salt_column = std::string(base::Trim(config.String("auth_salt_column")));
  return users;
}

http::SessionCookieSettings ReadSessionCookieSettings(const Config& config) {
  http::SessionCookieSettings s;
  if (std::string name = config.String("SessionName"); !name.empty()) s.name = std::move(name);
  s.lifetime_seconds = config.Int("SessionCookieLifeTime").value_or(0);
  return s;
}

http::ServerOptions ReadServerOptions(const Config& config, long long max_open) {
  http::ServerOptions options;
  options.plain = config.Bool("EnableHTTP").value_or(true);
  options.address = config.String("HTTPAddr");
  if (config.Bool("EnableHTTPS").value_or(false)) {
    http::TlsOptions tls;
    tls.address = config.String("HTTPSAddr");
    if (auto port = config.Int("HTTPSPort")) {
      tls.port = ClampedInt(*port);
    }
    tls.cert_file = config.String("HTTPSCertFile");
    tls.key_file = config.String("HTTPSKeyFile");
    options.tls = std::move(tls);
  }
  // The admin port is off unless AdminPort is set to something other than 0; its handler is
  // the caller's to give.
  if (auto port = config.Int("AdminPort"); port && *port != 0) {
    http::AdminOptions admin;
    if (std::string address = config.String("AdminAddr"); !address.empty()) {
      admin.address = std::move(address);
    }
    admin.port = ClampedInt(*port);
    options.admin = std::move(admin);
  }
  if (auto port = config.Int("HTTPPort")) {
    // Out of range is refused when serving starts, rather than silently replaced.
    options.port = ClampedInt(*port);
  }
  if (auto t = config.Int("ServerTimeOut"); t && *t > 0) options.timeout = BoundedSeconds(*t);
  options.read_header_timeout = BoundedSeconds(PositiveOr(config, "HTTPReadHeaderTimeout", 30));
  options.idle_timeout = BoundedSeconds(PositiveOr(config, "HTTPIdleTimeout", 120));
  options.max_connections = static_cast<size_t>(PositiveOr(config, "HTTPMaxConnections", 10000));
  if (auto m = config.Int("MaxMemory"); m && *m > 0) options.max_body = static_cast<uint64_t>(*m);
  // 0 stops without waiting for requests in flight; a day is more than any deploy waits.
  if (auto t = config.Int("ShutdownTimeout"); t && *t >= 0) {
    options.shutdown_timeout = std::chrono::seconds(std::min<long long>(*t, 24 * 60 * 60));
  }
  // Enough workers for every pooled connection to be busy at once, plus a few for requests
  // that need no database; more could only wait for a connection.
  options.worker_threads =
      static_cast<int>(std::clamp<long long>(max_open + 4, 1, http::kMostWorkerThreads));
  // As many connections again are served on threads of their own, without a hand-off per
  // request: enough for the usual few kept-alive clients of a front end or a load balancer.
  options.own_threads = options.worker_threads;
  return options;
}

}  // namespace app

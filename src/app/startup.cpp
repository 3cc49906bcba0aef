#include "app/startup.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "app/api_document.h"
#include "app/config.h"
#include "app/metrics.h"
#include "app/request_log.h"
#include "app/required_settings.h"
#include "app/routes.h"
#include "app/settings.h"
#include "app/stop_signals.h"
#include "base/log.h"
#include "base/scheduling.h"
#include "base/text.h"
#include "controllers/services.h"
#include "db/database.h"
#include "db/dialect.h"
#include "http/memory_session_store.h"
#include "http/redis_client.h"
#include "http/redis_session_store.h"
#include "http/server.h"
#include "middleware/redis_lockout.h"

namespace app {
namespace {

constexpr int kStartupFailed = 1;
constexpr int kConfigUnreadable = 2;

using base::LogCritical;
using base::LogInfo;
using controllers::Services;

// Reads conf/app.conf before start-up; an absent file leaves every setting at its default.
// Answers false when the file cannot be read.
bool initialise(Config& config) {
  auto path = FindConfigFile();
  if (!path) {
    base::SetLogFileLineNum(false);  // the place setting comes from the file
    return true;
  }
  auto loaded = Config::LoadFile(*path);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().detail().c_str());
    return false;
  }
  config = std::move(loaded).value();
  base::SetLogFileLineNum(config.Bool("FileLineNum").value_or(true));
  return true;
}

void setUpLogging(const Config& config) {
  // Without the file, lines reach the console only, or nowhere in the run mode "prod".
  if (auto err = base::AddLogFile("logs/app.log")) {
    std::fprintf(stderr, "the log file logs/app.log cannot be used: %s\n", err.detail().c_str());
  }
  base::SetLogLevel(ClampedInt(config.Int("log_level").value_or(6)));
  if (config.RunMode() == "prod") base::RemoveConsoleLog();
}

bool loadTables(const Config& config, Services& services) {
  std::string path = config.String("tables_file");
  if (path.empty()) path = "conf/tables.json";
  auto registry = models::LoadTablesFromFile(path);
  if (!registry.ok()) {
    LogCritical(services.catalogue.Tf("log_tables_load_error", path, registry.error()));
    return false;
  }
  services.registry = std::move(registry).value();
  LogInfo(services.catalogue.Tf("log_tables_loaded", path, services.registry.size()));
  return true;
}

// The Redis server that replicas share, when SessionProvider is "redis": it then keeps the
// login lockout and, with SessionOn, the sessions. Null for any other provider. Start-up
// stops when the address is unreadable or the server cannot be reached or refuses the
// password.
std::optional<std::shared_ptr<http::RedisClient>> openRedis(const Config& config) {
  if (config.String("SessionProvider") != "redis") return std::shared_ptr<http::RedisClient>();
  // The whole value, or the password alone, may be an environment reference.
  auto settings = http::ParseRedisSettings(resolveEnv(config.String("SessionProviderConfig")));
  if (!settings.ok()) {
    LogCritical("SessionProviderConfig: %v", settings.error());
    return std::nullopt;
  }
  settings.value().password = resolveEnv(settings.value().password);
  // hiredis writes with write(2): a connection that Redis has reset would raise SIGPIPE and
  // end the process. Ignored, the write fails with EPIPE and the command with an error.
  std::signal(SIGPIPE, SIG_IGN);
  auto client = std::make_shared<http::RedisClient>(std::move(settings).value());
  if (base::Error err = client->Ping()) {
    LogCritical("[Redis] the server cannot be used: %v", err);
    return std::nullopt;
  }
  LogInfo("[Redis] connected to %s", client->Address());
  return client;
}

bool initAuth(const Config& config, Services& services,
              const std::shared_ptr<http::RedisClient>& redis) {
  const messages::Catalogue& text = services.catalogue;
  auto secret = mustConfig(config, text, "jwt_secret");
  if (!secret) return false;
  services.auth.token_secret = std::move(*secret);
  LogInfo(text.T("log_jwt_init"));

  services.auth.static_token = resolveEnv(config.String("api_token"));
  if (!services.auth.static_token.empty()) LogInfo(text.T("log_static_token_set"));
  services.auth.max_attempts = ClampedInt(PositiveOr(config, "auth_max_attempts", 5));
  services.auth.lockout_seconds = ClampedInt(PositiveOr(config, "auth_lockout_seconds", 300));
  if (redis) {
    services.lockout = std::make_unique<middleware::RedisLockout>(redis, services.auth.max_attempts,
                                                                  services.auth.lockout_seconds);
  } else {
    services.lockout = std::make_unique<middleware::LoginLockout>(services.auth.max_attempts,
                                                                  services.auth.lockout_seconds);
  }
  if (auto err = services.lockout->Start()) {
    LogCritical("[RateLimit] the login lockout cannot start: %v", err);
    return false;
  }
  services.auth.users = loadAuthConfig(config);
  // A client allowed to list the user table must not recover digests a character at a time
  // through filters such as parola__startswith.
  services.registry.MarkSecret(services.auth.users.table,
                               {services.auth.users.pass_column, services.auth.users.salt_column});
  return true;
}

// Server-side sessions, when SessionOn is set: the store named by SessionProvider ("memory"
// with its sweep, or "redis" on the server `redis` reaches), and the cookie's name and
// lifetime.
bool initSessions(const Config& config, Services& services,
                  const std::shared_ptr<http::RedisClient>& redis) {
  if (!config.Bool("SessionOn").value_or(false)) return true;
  std::string provider = config.String("SessionProvider");
  if (provider.empty()) provider = "memory";
  if (provider != "memory" && provider != "redis") {
    LogCritical(
        "SessionProvider \"%s\" is not known; the session stores available are \"memory\" and "
        "\"redis\"",
        provider);
    return false;
  }
  const std::chrono::seconds lifetime(PositiveOr(config, "SessionGCMaxLifetime", 3600));
  std::chrono::seconds idle;
  if (redis) {
    auto store = std::make_unique<http::RedisSessionStore>(redis, lifetime);
    idle = store->max_lifetime();
    services.sessions = std::move(store);
  } else {
    auto store = std::make_unique<http::MemorySessionStore>(lifetime);
    if (auto err = store->StartSweeping()) {
      LogCritical("[Session] the session store cannot start: %v", err);
      return false;
    }
    idle = store->max_lifetime();
    services.sessions = std::move(store);
  }
  services.session_cookie = ReadSessionCookieSettings(config);
  LogInfo(
      "[Session] server-side sessions on: store \"%s\", cookie \"%s\", idle sessions "
      "discarded after %d s",
      provider, services.session_cookie.name, idle.count());
  return true;
}

// Chooses the dialect and reads the connection fields it needs.
std::optional<db::ConnectionSettings> connectionSettings(const Config& config, Services& services) {
  std::string db_type = config.String("db_type");
  if (db_type.empty()) db_type = "postgres";
  services.dialect = db::ParseDialect(db_type);
  LogInfo("Tip baza de date: %s", db_type);

  const messages::Catalogue& text = services.catalogue;
  db::ConnectionSettings settings;
  auto name = mustConfig(config, text, "db_name");
  if (!name) return std::nullopt;
  settings.name = std::move(*name);
  // Bounded to a year, far beyond any useful wait, so that no figure derived from them
  // overflows.
  constexpr long long kYear = 365LL * 24 * 3600;
  settings.connect_timeout_seconds =
      static_cast<int>(std::min(PositiveOr(config, "db_connect_timeout_seconds", 10), kYear));
  settings.statement_timeout_seconds =
      static_cast<int>(std::min(PositiveOr(config, "db_statement_timeout_seconds", 0), kYear));
  if (std::string level = config.String("sqlite_synchronous"); !level.empty()) {
    settings.sqlite_synchronous = base::ToUpper(level);  // an unknown level fails at the ping
  }
  if (services.dialect == db::Dialect::kSQLite) return settings;
  settings.odbc_driver = config.String("db_odbc_driver");  // SQL Server and Oracle
  for (auto [key, field] :
       {std::pair{"db_server", &settings.server}, std::pair{"db_port", &settings.port},
        std::pair{"db_user", &settings.user}, std::pair{"db_password", &settings.password}}) {
    auto value = mustConfig(config, text, key);
    if (!value) return std::nullopt;
    *field = std::move(*value);
  }
  return settings;
}

// Opens and pings the pool "default", then sets its limits.
bool openDatabase(const Config& config, const db::ConnectionSettings& settings,
                  Services& services) {
  const messages::Catalogue& text = services.catalogue;
  auto pool = db::OpenPool(services.dialect, settings);
  if (!pool.ok()) {
    LogCritical(text.Tf("log_db_critical", pool.error()));
    return false;
  }
  services.pool = std::move(pool).value();
  if (auto err = services.pool->Ping()) {
    LogCritical(text.Tf("log_db_ping_fail", err));
    return false;
  }
  // Bounded so that no figure wraps: counts by the range of int, the life by a century.
  constexpr long long kMostConns = std::numeric_limits<int>::max();
  constexpr long long kCenturyMinutes = 100LL * 365 * 24 * 60;
  long long open = std::min(PositiveOr(config, "db_max_open_conns", 25), kMostConns);
  long long idle = std::min(PositiveOr(config, "db_max_idle_conns", 5), kMostConns);
  long long minutes =
      std::min(PositiveOr(config, "db_conn_max_lifetime_minutes", 5), kCenturyMinutes);
  services.pool->SetMaxOpenConns(static_cast<int>(open));
  services.pool->SetMaxIdleConns(static_cast<int>(idle));
  services.pool->SetConnMaxLifetime(std::chrono::minutes(minutes));
  services.pool->SetAcquireTimeout(
      BoundedSeconds(PositiveOr(config, "db_acquire_timeout_seconds", 30)));
  // The first burst of requests finds its connections open, and expired or surplus idle
  // connections are dealt with in the background rather than on a request's time.
  if (base::Error err = services.pool->WarmUp(static_cast<int>(idle))) {
    base::LogWarning("[DB] could not open the idle connections ahead of time: %v", err);
  }
  if (auto err = services.pool->StartMaintenance()) {
    LogCritical("[DB] the connection pool cannot start: %v", err);
    return false;
  }
  LogInfo(text.Tf("log_pool_configured", open, idle, minutes));
  LogInfo(text.T("log_db_success"));
  return true;
}

// The end of an orderly stop: the pool's connections closed, one line, exit status 0. When
// handlers were still running as the time ran out, nothing they use may be destroyed, and
// the process ends at once.
int stopped(const http::ServeEnd& end, std::string_view signal, Services& services) {
  if (end.abandoned > 0) {
    base::LogWarning(
        "[HTTP] stopped on %s after %d ms: %d requests still being handled and %d other "
        "connections were dropped when ShutdownTimeout ran out",
        signal, end.took.count(), end.abandoned, end.dropped - end.abandoned);
    std::_Exit(0);
  }
  services.pool.reset();
  if (end.dropped > 0) {
    base::LogWarning(
        "[HTTP] stopped on %s after %d ms: %d connections still reading a request were "
        "dropped when ShutdownTimeout ran out; database connections closed",
        signal, end.took.count(), end.dropped);
  } else {
    LogInfo(
        "[HTTP] stopped on %s in %d ms: every request in flight answered, database "
        "connections closed",
        signal, end.took.count());
  }
  return 0;
}

}  // namespace

int Main() {
  const auto started = std::chrono::system_clock::now();
  Config config;
  if (!initialise(config)) return kConfigUnreadable;
  // Before any thread starts, so that every one of them inherits the policy. Not by default
  // on SQLite, whose writes pass through one turn that the server's threads hand to each
  // other, each woken by the disk or by the one before: a woken thread that waits for the
  // processor there holds up every write queued behind it.
  base::Error scheduling;
  const bool sqlite = db::ParseDialect(config.String("db_type")) == db::Dialect::kSQLite;
  if (config.Bool("sched_batch").value_or(!sqlite)) scheduling = base::UseBatchScheduling();

  // Everything the requests read is built here, filled step by step in start-up's order,
  // and only read once serving starts.
  Services services;
  services.replies = ReadReplySettings(config);
  services.api = ReadApiSettings(config);
  std::unique_ptr<routers::Router> router = RegisterRoutes(ReadRouterSettings(config), services);

  setUpLogging(config);
  if (scheduling)
    base::LogDebug("threads keep the normal scheduling policy: %s", scheduling.detail());
  services.catalogue =
      messages::LoadCatalogue(config.String("language"), config.String("messages_file"));
  LogInfo(services.catalogue.Tf("log_lang_init", services.catalogue.lang()));
  LogInfo(services.catalogue.T("log_logger_init"));
  if (!loadTables(config, services)) return kStartupFailed;
  auto redis = openRedis(config);
  if (!redis) return kStartupFailed;
  if (!initAuth(config, services, *redis)) return kStartupFailed;
  if (!initSessions(config, services, *redis)) return kStartupFailed;
  services.openapi_document = BuildApiDocument(*router, services);
  auto settings = connectionSettings(config, services);
  if (!settings) return kStartupFailed;
  if (!openDatabase(config, *settings, services)) return kStartupFailed;

  http::ServerOptions options =
      ReadServerOptions(config, PositiveOr(config, "db_max_open_conns", 25));
  std::stop_source stop;
  StopSignals signals(stop);
  if (auto err = signals.Start()) {
    LogCritical("ListenAndServe: ", err);
    return kStartupFailed;
  }
  const routers::Router& handler = *router;
  options.quick = [&handler](const http::Message& msg) { return handler.NeedsNoOperation(msg); };
  // Requests are counted only when the admin port can show the counts.
  std::unique_ptr<const RequestMetrics> metrics;
  if (options.admin) {
    metrics = std::make_unique<const RequestMetrics>(router->Patterns());
    options.admin->handler = [&requests = *metrics, &services, started](http::Request& req,
                                                                        http::Response& res) {
      ServeAdmin(req, res, [&] { return MetricsDocument(requests, services, started); });
    };
  }
  const bool dev = config.RunMode() == "dev";
  auto served = http::Serve(
      options,
      [&handler, dev, requests = metrics.get()](http::Request& req, http::Response& res) {
        if (!dev && requests == nullptr) return handler.Handle(req, res);
        const auto start = std::chrono::steady_clock::now();
        // The metrics time a request from the end of its reading, so that a wait for a
        // worker counts; a request that fails on the way is answered 500 by the server.
        auto record = [&](unsigned status) {
          if (requests == nullptr) return;
          auto received = req.received == decltype(start){} ? start : req.received;
          requests->Record(req.route_pattern, req.msg.method_string(), status,
                           std::chrono::steady_clock::now() - received);
        };
        try {
          handler.Handle(req, res);
        } catch (...) {
          record(500);
          throw;
        }
        if (dev) LogRequest(req, res, std::chrono::steady_clock::now() - start);
        record(res.result_int());
      },
      [&handler](const http::Message& msg, http::Response& res) { handler.TooLarge(msg, res); },
      stop.get_token());
  if (!served.ok()) {
    LogCritical("ListenAndServe: ", served.error());
    return kStartupFailed;
  }
  return stopped(served.value(), SignalName(signals.received()), services);
}

}  // namespace app

#include "app/startup.h"

#include <chrono>
#include <cstdio>

#include "app/config.h"
#include "app/required_settings.h"
#include "base/log.h"
#include "db/database.h"
#include "db/dialect.h"
#include "http/json_reply.h"
#include "http/server.h"
#include "messages/catalogue.h"
#include "middleware/auth_settings.h"
#include "models/registry.h"
#include "routers/router.h"

namespace app {

using base::AddLogFile;
using base::LogCritical;
using base::LogInfo;
using base::RemoveConsoleLog;
using base::SetLogFileLineNum;
using base::SetLogLevel;
namespace {

constexpr int kStartupFailed = 1;
constexpr int kConfigUnreadable = 2;

using messages::T;
using messages::Tf;

// An optional positive integer setting; zero, negative or not set gives `fallback`.
long long positiveOr(std::string_view key, long long fallback) {
  auto v = Settings().Int(key);
  return v && *v > 0 ? *v : fallback;
}

// Reads conf/app.conf before start-up. Answers false when the file cannot be read.
bool initialise() {
  auto path = FindConfigFile();
  if (!path) {
    SetLogFileLineNum(false);  // the place setting comes from the file
    return true;
  }
  auto config = Config::LoadFile(*path);
  if (!config.ok()) {
    std::fprintf(stderr, "%s\n", config.error().detail().c_str());
    return false;
  }
  SetSettings(std::move(config).value());
  SetLogFileLineNum(Settings().Bool("FileLineNum").value_or(true));
  return true;
}

void setUpLogging() {
  (void)AddLogFile("logs/app.log");  // without the file, lines reach the console only
  SetLogLevel(static_cast<int>(Settings().Int("log_level").value_or(6)));
  if (Settings().RunMode() == "prod") RemoveConsoleLog();
}

bool loadTables() {
  std::string path = Settings().String("tables_file");
  if (path.empty()) path = "conf/tables.json";
  if (auto err = models::LoadTablesFromFile(path)) {
    LogCritical(Tf("log_tables_load_error", path, err));
    return false;
  }
  LogInfo(Tf("log_tables_loaded", path, models::TableCount()));
  return true;
}

bool initAuth() {
  auto secret = mustConfig("jwt_secret");
  if (!secret) return false;
  middleware::Init(*secret);
  LogInfo(T("log_jwt_init"));

  std::string static_token = resolveEnv(Settings().String("api_token"));
  if (!static_token.empty()) {
    middleware::InitStaticToken(static_token);
    LogInfo(T("log_static_token_set"));
  }
  middleware::InitRateLimit(static_cast<int>(positiveOr("auth_max_attempts", 5)),
                            static_cast<int>(positiveOr("auth_lockout_seconds", 300)));
  return true;
}

std::optional<db::ConnectionSettings> connectionSettings() {
  std::string db_type = Settings().String("db_type");
  if (db_type.empty()) db_type = "postgres";
  db::Init(db_type);
  LogInfo("Tip baza de date: %s", db_type);

  auto name = mustConfig("db_name");
  if (!name) return std::nullopt;
  if (db::ActiveDialect() == db::Dialect::kSQLite)
    return db::ConnectionSettings{{}, {}, {}, {}, *name};
  auto server = mustConfig("db_server");
  if (!server) return std::nullopt;
  auto port = mustConfig("db_port");
  if (!port) return std::nullopt;
  auto user = mustConfig("db_user");
  if (!user) return std::nullopt;
  auto password = mustConfig("db_password");
  if (!password) return std::nullopt;
  return db::ConnectionSettings{*server, *port, *user, *password, *name};
}

// Opens, takes and pings the pool "default", then sets its limits.
bool openDatabase(const db::ConnectionSettings& settings, int& max_open) {
  if (auto err = db::OpenDefaultPool(db::ActiveDialect(), settings)) {
    LogCritical(Tf("log_db_critical", err));
    return false;
  }
  auto pool = db::GetPool("default");
  if (!pool.ok()) {
    LogCritical(Tf("log_db_no_conn", pool.error()));
    return false;
  }
  if (auto err = pool.value()->Ping()) {
    LogCritical(Tf("log_db_ping_fail", err));
    return false;
  }
  long long open = positiveOr("db_max_open_conns", 25);
  max_open = static_cast<int>(open);
  long long idle = positiveOr("db_max_idle_conns", 5);
  long long minutes = positiveOr("db_conn_max_lifetime_minutes", 5);
  pool.value()->SetMaxOpenConns(static_cast<int>(open));
  pool.value()->SetMaxIdleConns(static_cast<int>(idle));
  pool.value()->SetConnMaxLifetime(std::chrono::minutes(minutes));
  LogInfo(Tf("log_pool_configured", open, idle, minutes));
  LogInfo(T("log_db_success"));
  return true;
}

// Serves HTTP until the process ends; answers only when the socket cannot be opened.
base::Error serve(int max_open) {
  const Config& config = Settings();
  http::ServerOptions options;
  options.address = config.String("HTTPAddr");
  if (auto port = config.Int("HTTPPort"); port && *port >= 0 && *port <= 65535) {
    options.port = static_cast<uint16_t>(*port);
  }
  if (auto t = config.Int("ServerTimeOut"); t && *t > 0) options.timeout = std::chrono::seconds(*t);
  if (auto m = config.Int("MaxMemory"); m && *m > 0) options.max_body = static_cast<uint64_t>(*m);
  // Enough workers for every pooled connection to be busy at once, plus a few for requests
  // that need no database.
  options.worker_threads = max_open + 4;
  const routers::Router& router = routers::TheRouter();
  return http::Serve(
      options, [&router](http::Request& req, http::Response& res) { router.Handle(req, res); },
      [&router](const http::Message& msg, http::Response& res) { router.TooLarge(msg, res); });
}

}  // namespace

int Main() {
  if (!initialise()) return kConfigUnreadable;
  http::InitJsonReplies();
  routers::RegisterRoutes();

  setUpLogging();
  messages::Init();
  LogInfo(Tf("log_lang_init", messages::CurrentLang()));
  LogInfo(T("log_logger_init"));
  if (!loadTables()) return kStartupFailed;
  if (!initAuth()) return kStartupFailed;
  auto settings = connectionSettings();
  if (!settings) return kStartupFailed;

  int max_open = 0;
  if (!openDatabase(*settings, max_open)) return kStartupFailed;

  if (auto err = serve(max_open)) {
    LogCritical("ListenAndServe: ", err);
    return kStartupFailed;
  }
  return 0;
}

}  // namespace app

#include "app/startup.h"

#include <cstdio>

#include "app/config.h"
#include "app/log.h"
#include "app/required_settings.h"
#include "db/dialect.h"
#include "messages/catalogue.h"
#include "middleware/auth_settings.h"
#include "models/registry.h"

namespace app {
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

std::optional<std::string> connectionString() {
  std::string db_type = Settings().String("db_type");
  if (db_type.empty()) db_type = "postgres";
  db::Init(db_type);
  LogInfo("Tip baza de date: %s", db_type);

  auto name = mustConfig("db_name");
  if (!name) return std::nullopt;
  if (db::ActiveDialect() == db::Dialect::kSQLite) return db::BuildConnString("", "", "", "", *name);
  auto server = mustConfig("db_server");
  if (!server) return std::nullopt;
  auto port = mustConfig("db_port");
  if (!port) return std::nullopt;
  auto user = mustConfig("db_user");
  if (!user) return std::nullopt;
  auto password = mustConfig("db_password");
  if (!password) return std::nullopt;
  return db::BuildConnString(*server, *port, *user, *password, *name);
}

}  // namespace

int Main() {
  if (!initialise()) return kConfigUnreadable;

  setUpLogging();
  messages::Init();
  LogInfo(Tf("log_lang_init", messages::CurrentLang()));
  LogInfo(T("log_logger_init"));
  if (!loadTables()) return kStartupFailed;
  if (!initAuth()) return kStartupFailed;
  auto conn = connectionString();
  if (!conn) return kStartupFailed;

  LogCritical("Database access and HTTP serving are not part of this build yet; stopping.");
  return kStartupFailed;
}

}  // namespace app

#include "db/database.h"

#include <unistd.h>

#include <ctime>
#include <iterator>
#include <memory>
#include <string_view>

#include "base/text.h"
#include "db/backends/mysql_connection.h"
#include "db/backends/postgres_connection.h"
#include "db/backends/sqlite_connection.h"

namespace db {
namespace {

constexpr std::string_view kDefaultPool = "default";

std::unique_ptr<Pool>& defaultPool() {
  static std::unique_ptr<Pool> pool;
  return pool;
}

// The access layer's own debug line: "[ORM]2006/01/02 15:04:05 message".
void printOrmLine(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = "[ORM]" + std::string(stamp) + " " + message + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

base::Result<Connector> DriverConnector(Dialect dialect, const ConnectionSettings& settings) {
  switch (dialect) {
    case Dialect::kPostgreSQL:
      return Connector([settings] { return OpenPostgres(settings); });
    case Dialect::kMySQL:
      return Connector([settings] { return OpenMySql(settings); });
    case Dialect::kSQLite:
      return Connector([name = settings.name] { return OpenSqlite(name); });
    case Dialect::kSQLServer:
    case Dialect::kOracle:
      break;
  }
  return base::Error("the " + std::string(DriverName(dialect)) +
                     " driver is not available in this build");
}

base::Result<Connector> DriverConnector(Dialect dialect, const std::string& conn_string) {
  std::string_view text = conn_string;
  ConnectionSettings settings;
  if (dialect == Dialect::kPostgreSQL) {
    // "host=H port=P user=U password=W dbname=N sslmode=disable"
    std::string* fields[] = {&settings.server, &settings.port, &settings.user, &settings.password,
                             &settings.name};
    const std::string_view keys[] = {"host=", "port=", "user=", "password=", "dbname="};
    for (std::string_view word : base::Split(text, ' ')) {
      for (size_t k = 0; k < std::size(keys); ++k) {
        if (word.starts_with(keys[k])) *fields[k] = word.substr(keys[k].size());
      }
    }
  } else if (dialect == Dialect::kMySQL) {
    // "USER:PASSWORD@tcp(HOST:PORT)/NAME?..."
    size_t colon = text.find(':');
    size_t at = text.rfind("@tcp(");
    size_t close = text.find(")/", at == std::string_view::npos ? 0 : at);
    if (colon == std::string_view::npos || at == std::string_view::npos || colon > at ||
        close == std::string_view::npos) {
      return base::Error("mysql connection string: not USER:PASSWORD@tcp(HOST:PORT)/NAME");
    }
    settings.user = text.substr(0, colon);
    settings.password = text.substr(colon + 1, at - colon - 1);
    std::string_view address = text.substr(at + 5, close - at - 5);
    size_t port = address.rfind(':');
    settings.server = address.substr(0, port);
    if (port != std::string_view::npos) settings.port = address.substr(port + 1);
    settings.name = text.substr(close + 2, text.find('?', close) - close - 2);
  } else {
    settings.name = conn_string;
  }
  return DriverConnector(dialect, settings);
}

base::Error OpenDefaultPool(Dialect dialect, const ConnectionSettings& settings) {
  auto connector = DriverConnector(dialect, settings);
  if (!connector.ok()) return connector.error();
  auto pool = std::make_unique<Pool>(std::move(connector).value());
  if (auto err = pool->Ping()) {
    std::string message = "Register db Ping `" + std::string(kDefaultPool) + "`, " + err.detail();
    printOrmLine(message);
    return base::Error(message);
  }
  defaultPool() = std::move(pool);
  return {};
}

base::Result<Pool*> GetPool(std::string_view name) {
  if (name != kDefaultPool || !defaultPool()) {
    return base::Error("DataBase alias name `" + std::string(name) + "` not registered");
  }
  return defaultPool().get();
}

}  // namespace db

#include "db/database.h"

#include <unistd.h>

#include <ctime>
#include <memory>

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

base::Result<Connector> DriverConnector(Dialect dialect, const std::string& conn_string) {
  switch (dialect) {
    case Dialect::kPostgreSQL:
      return Connector([conn_string] { return OpenPostgres(conn_string); });
    case Dialect::kMySQL:
      return Connector([conn_string] { return OpenMySql(conn_string); });
    case Dialect::kSQLite:
      return Connector([conn_string] { return OpenSqlite(conn_string); });
    case Dialect::kSQLServer:
    case Dialect::kOracle:
      break;
  }
  return base::Error("the " + std::string(DriverName(dialect)) +
                     " driver is not available in this build");
}

base::Error OpenDefaultPool(Dialect dialect, const std::string& conn_string) {
  auto connector = DriverConnector(dialect, conn_string);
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

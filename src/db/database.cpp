#include "db/database.h"

#include <unistd.h>

#include <ctime>

#include "db/backends/mysql_connection.h"
#include "db/backends/odbc_connection.h"
#include "db/backends/postgres_connection.h"
#include "db/backends/sqlite_connection.h"

namespace db {
namespace {

constexpr std::string_view kDefaultPool = "default";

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
      return Connector([path = settings.name,
                        options = SqliteOptions{
                            std::make_shared<SqliteWriters>(), settings.statement_timeout_seconds,
                            settings.sqlite_synchronous}] { return OpenSqlite(path, options); });
    case Dialect::kSQLServer:
    case Dialect::kOracle: {
      OdbcTarget target = OdbcTargetFor(dialect, settings);
      // Told apart from a server that cannot be reached, before any connect is tried.
      if (!OdbcDriverInstalled(target.driver)) return MissingOdbcDriver(target.driver);
      return Connector(
          [target = std::move(target), settings] { return OpenOdbc(target, settings); });
    }
  }
  return base::Error(base::ErrorCode::kUnavailable, "the " + std::string(DriverName(dialect)) +
                                                        " driver is not available in this build");
}

base::Result<std::unique_ptr<Pool>> OpenPool(Dialect dialect, const ConnectionSettings& settings) {
  auto connector = DriverConnector(dialect, settings);
  if (!connector.ok()) return connector.error();
  auto pool = std::make_unique<Pool>(std::move(connector).value());
  if (auto err = pool->Ping()) {
    std::string message = "Register db Ping `" + std::string(kDefaultPool) + "`, " + err.detail();
    printOrmLine(message);
    return base::Error(err.code(), message);
  }
  return pool;
}

}  // namespace db

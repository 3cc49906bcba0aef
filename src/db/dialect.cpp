#include "db/dialect.h"

#include "base/text.h"

namespace db {

Dialect ParseDialect(std::string_view db_type) {
  std::string name = base::ToLower(base::Trim(db_type));
  if (name == "mysql") return Dialect::kMySQL;
  if (name == "sqlite") return Dialect::kSQLite;
  if (name == "sqlserver" || name == "mssql") return Dialect::kSQLServer;
  if (name == "oracle") return Dialect::kOracle;
  return Dialect::kPostgreSQL;
}

std::string_view DriverName(Dialect dialect) {
  switch (dialect) {
    case Dialect::kPostgreSQL:
      return "postgres";
    case Dialect::kMySQL:
      return "mysql";
    case Dialect::kSQLite:
      return "sqlite";
    case Dialect::kSQLServer:
      return "sqlserver";
    case Dialect::kOracle:
      return "oracle";
  }
  return "postgres";
}

std::string BuildConnString(Dialect dialect, const ConnectionSettings& c) {
  std::string s;
  auto add = [&s](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) s.append(p);
  };
  switch (dialect) {
    case Dialect::kPostgreSQL:
      add({"host=", c.server, " port=", c.port, " user=", c.user, " password=", c.password,
           " dbname=", c.name, " sslmode=disable"});
      break;
    case Dialect::kMySQL:
      add({c.user, ":", c.password, "@tcp(", c.server, ":", c.port, ")/", c.name,
           "?charset=utf8mb4&parseTime=True&loc=Local"});
      break;
    case Dialect::kSQLite:
      add({c.name});
      break;
    case Dialect::kSQLServer:
      add({"sqlserver://", c.user, ":", c.password, "@", c.server, ":", c.port,
           "?database=", c.name});
      break;
    case Dialect::kOracle:
      add({"oracle://", c.user, ":", c.password, "@", c.server, ":", c.port, "/", c.name});
      break;
  }
  return s;
}

}  // namespace db

#include "db/dialect.h"

#include "base/text.h"

namespace db {
namespace {

Dialect active = Dialect::kPostgreSQL;

}  // namespace

Dialect ParseDialect(std::string_view db_type) {
  std::string name = base::ToLower(base::Trim(db_type));
  if (name == "mysql") return Dialect::kMySQL;
  if (name == "sqlite") return Dialect::kSQLite;
  if (name == "sqlserver" || name == "mssql") return Dialect::kSQLServer;
  if (name == "oracle") return Dialect::kOracle;
  return Dialect::kPostgreSQL;
}

void Init(std::string_view db_type) {
  active = ParseDialect(db_type);
}

Dialect ActiveDialect() {
  return active;
}

void SetActiveDialect(Dialect dialect) {
  active = dialect;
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

std::string BuildConnString(std::string_view server, std::string_view port, std::string_view user,
                            std::string_view password, std::string_view name) {
  std::string s;
  auto add = [&s](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) s.append(p);
  };
  switch (active) {
    case Dialect::kPostgreSQL:
      add({"host=", server, " port=", port, " user=", user, " password=", password,
           " dbname=", name, " sslmode=disable"});
      break;
    case Dialect::kMySQL:
      add({user, ":", password, "@tcp(", server, ":", port, ")/", name,
           "?charset=utf8mb4&parseTime=True&loc=Local"});
      break;
    case Dialect::kSQLite:
      add({name});
      break;
    case Dialect::kSQLServer:
      add({"sqlserver://", user, ":", password, "@", server, ":", port, "?database=", name});
      break;
    case Dialect::kOracle:
      add({"oracle://", user, ":", password, "@", server, ":", port, "/", name});
      break;
  }
  return s;
}

}  // namespace db

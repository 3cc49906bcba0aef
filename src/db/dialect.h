#pragma once
// The five SQL dialects and the one chosen at start-up. ActiveDialect is written once by
// Init on the main thread and read without locks afterwards.

#include <string>
#include <string_view>

namespace db {

enum class Dialect { kPostgreSQL = 0, kMySQL = 1, kSQLite = 2, kSQLServer = 3, kOracle = 4 };

// Trims and lower-cases `db_type` and selects the dialect; unknown names select
// PostgreSQL, silently.
void Init(std::string_view db_type);
Dialect ParseDialect(std::string_view db_type);

Dialect ActiveDialect();
void SetActiveDialect(Dialect dialect);

// The client driver name of a dialect: "postgres", "mysql", "sqlite", "sqlserver", "oracle".
std::string_view DriverName(Dialect dialect);

// The connection string of the active dialect, the settings inserted as read. SQLite
// answers the database name alone.
std::string BuildConnString(std::string_view server, std::string_view port, std::string_view user,
                            std::string_view password, std::string_view name);

}  // namespace db

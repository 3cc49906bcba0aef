#pragma once
// The five SQL dialects. Start-up chooses one and keeps it with the other state it builds;
// everything that writes SQL takes the dialect as an argument. Pure functions.

#include <string>
#include <string_view>

#include "db/connection_settings.h"

namespace db {

enum class Dialect { kPostgreSQL = 0, kMySQL = 1, kSQLite = 2, kSQLServer = 3, kOracle = 4 };

// Trims and lower-cases `db_type` and selects the dialect; unknown names select
// PostgreSQL, silently.
Dialect ParseDialect(std::string_view db_type);

// The client driver name of a dialect: "postgres", "mysql", "sqlite", "sqlserver", "oracle".
std::string_view DriverName(Dialect dialect);

// The driver-format connection string of `dialect`, the settings inserted as read. SQLite
// answers the database name alone. Only for showing: the backends take the fields as they
// are and never parse this text back.
std::string BuildConnString(Dialect dialect, const ConnectionSettings& settings);

}  // namespace db

/*
 * Fixes which SQL dialect a configured name selects, and the connection text built for each
 * dialect from the same settings.
 */
#include "db/dialect.h"

#include <gtest/gtest.h>

namespace {

using db::Dialect;

// Case and surrounding blanks do not matter. An empty or unknown name selects PostgreSQL without
// an error, so "sqlite3" does too, though "sqlite" selects SQLite.
TEST(Dialect, SelectedByName) {
  struct {
    const char* name;
    Dialect want;
  } cases[] = {{"postgres", Dialect::kPostgreSQL},   {"", Dialect::kPostgreSQL},
               {"postgresql", Dialect::kPostgreSQL}, {"pg", Dialect::kPostgreSQL},
               {"sqlite3", Dialect::kPostgreSQL},    {"  MySQL \t", Dialect::kMySQL},
               {"sqlite", Dialect::kSQLite},         {"MSSQL", Dialect::kSQLServer},
               {"sqlserver", Dialect::kSQLServer},   {"Oracle", Dialect::kOracle}};
  for (const auto& c : cases) EXPECT_EQ(db::ParseDialect(c.name), c.want) << c.name;
}

TEST(Dialect, ConnectionStrings) {
  struct {
    Dialect dialect;
    const char* want;
  } cases[] = {
      {Dialect::kPostgreSQL, "host=srv port=5432 user=usr password=pw dbname=db sslmode=disable"},
      {Dialect::kMySQL, "usr:pw@tcp(srv:5432)/db?charset=utf8mb4&parseTime=True&loc=Local"},
      {Dialect::kSQLite, "db"},
      {Dialect::kSQLServer, "sqlserver://usr:pw@srv:5432?database=db"},
      {Dialect::kOracle, "oracle://usr:pw@srv:5432/db"},
  };
  // The port is used as given, with no default per dialect, so 5432 shows up in the MySQL text as
  // well. SQLite takes the database name alone and ignores the other four settings.
  const db::ConnectionSettings settings{"srv", "5432", "usr", "pw", "db"};
  for (const auto& c : cases) EXPECT_EQ(db::BuildConnString(c.dialect, settings), c.want);
}

}  // namespace

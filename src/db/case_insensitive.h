#pragma once
// Conditions for the case-insensitive filter operators, the only filter text that
// differs between dialects. Each returns the condition for `column` with one "?" marker;
// the column name is written verbatim and comes from the table definitions. Building the
// bound argument (the value, with "%" around it for the LIKE operators) is left to the
// caller, since it is the same in every dialect. Pure.

#include <string>
#include <string_view>

#include "db/dialect.h"

namespace db {

// The "iexact" condition:
//   PostgreSQL                   LOWER(col) = LOWER(?)
//   Oracle                       UPPER(col) = UPPER(?)
//   MySQL, SQLite, SQL Server    col = ?   (the column's collation decides case)
std::string IEqualFrag(Dialect dialect, std::string_view column);

// The condition of "icontains", "istartswith" and "iendswith":
//   PostgreSQL                   col ILIKE ?
//   Oracle                       UPPER(col) LIKE UPPER(?)
//   MySQL, SQLite, SQL Server    col LIKE ?   (the column's collation decides case)
std::string ILikeFrag(Dialect dialect, std::string_view column);

}  // namespace db

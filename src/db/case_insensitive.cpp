/*
 * Each function picks the text around the column by dialect, and one helper joins the pieces
 * without quoting or checking the name.
 */
#include "db/case_insensitive.h"

#include "db/dialect.h"

namespace db {
namespace {

std::string wrapped(std::string_view before, std::string_view column, std::string_view after) {
  std::string out;
  // The sum is the exact final length, so the appends never reallocate.
  out.reserve(before.size() + column.size() + after.size());
  out.append(before).append(column).append(after);
  return out;
}

}  // namespace

std::string IEqualFrag(Dialect dialect, std::string_view column) {
  switch (dialect) {
    case Dialect::kPostgreSQL:
      return wrapped("LOWER(", column, ") = LOWER(?)");
    case Dialect::kOracle:
      return wrapped("UPPER(", column, ") = UPPER(?)");
    case Dialect::kMySQL:
    case Dialect::kSQLite:
    case Dialect::kSQLServer:
      // With no default label, a dialect added without its own case gets the plain comparison
      // below.
      break;
  }
  return wrapped("", column, " = ?");
}

std::string ILikeFrag(Dialect dialect, std::string_view column) {
  switch (dialect) {
    case Dialect::kPostgreSQL:
      return wrapped("", column, " ILIKE ?");
    case Dialect::kOracle:
      // UPPER leaves "%" unchanged, so wildcards in the bound pattern still work.
      return wrapped("UPPER(", column, ") LIKE UPPER(?)");
    case Dialect::kMySQL:
    case Dialect::kSQLite:
    case Dialect::kSQLServer:
      break;
  }
  return wrapped("", column, " LIKE ?");
}

}  // namespace db

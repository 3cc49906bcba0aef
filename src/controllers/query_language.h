#pragma once
// The query language of listings: reserved parameter names, filter parameters that name a
// column and an operator, the WHERE clause they make with bound arguments, the select
// list, and the sort and distinct rules. Everything written into SQL is a column name from
// the table definitions, a fixed keyword or a "?" marker; every value from the request is
// a bound argument. Pure functions of the request, the table's definition and the dialect.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/dialect.h"
#include "db/value.h"
#include "http/query_string.h"
#include "models/model_config.h"

namespace controllers {

// "limit", "page", "sortby", "order", "distinct", "all" (exact, case-sensitive).
bool IsReservedParam(std::string_view name);

// The operators that opToSQL knows, each written after a column and "__" in a filter
// parameter name. Any other operator, the empty one included, compares for equality as
// "exact" does.
inline constexpr std::array<std::string_view, 13> kFilterOperators = {
    "exact",     "gt",         "gte",         "lt",       "lte",       "iexact", "contains",
    "icontains", "startswith", "istartswith", "endswith", "iendswith", "isnull"};

// The first parameter name (in the order of the query string) that is neither reserved
// nor a filter on a column of the table; nothing when every name is acceptable.
std::optional<std::string> validateFilterField(const http::QueryParams& params,
                                               const models::ModelConfig& model);

struct FilterKey {
  std::string_view column;  // views the table's definition
  std::string_view op;      // views `name`; empty for a name equal to a column
};
// Splits a parameter name into column and operator (compared byte for byte): a name equal
// to a column of AllowedFields is "exact" (empty operator); otherwise the longest column
// that the name begins with, followed by "__", with the rest of the name (maybe empty) as
// the operator. Nothing when no column matches. The views live as long as `name` and
// `model`.
std::optional<FilterKey> parseFilterKey(std::string_view name, const models::ModelConfig& model);

struct Condition {
  std::string sql;                 // e.g. "price >= ?"
  std::optional<std::string> arg;  // nothing for "isnull"
};
// The condition of one filter in `dialect` and its argument.
Condition opToSQL(db::Dialect dialect, std::string_view column, std::string_view op,
                  std::string_view value);

struct Where {
  std::string clause;           // empty, or " WHERE " and the conditions joined by " AND "
  std::vector<db::Value> args;  // texts, in the order of the clause's markers
};
// The WHERE clause of every filter parameter (first value of each name counts; reserved
// names skipped).
Where buildWhere(db::Dialect dialect, const http::QueryParams& params,
                 const models::ModelConfig& model);

// The visible columns in configured order joined by ", ", or "*" when none remain.
std::string selectCols(const models::ModelConfig& model);
// The same, appended to `out`.
void appendSelectCols(std::string& out, const models::ModelConfig& model);

struct Sort {
  std::string column;          // the first "sortby", or the key column when absent or empty
  std::string_view direction;  // "ASC" or "DESC"
};
// The sort of a listing; `valid` tells whether the column is one of the table's columns.
Sort SortOf(const http::QueryParams& params, const models::ModelConfig& model, bool& valid);

// The lower-cased first "distinct" value; `valid` tells whether it is a visible column.
std::string DistinctColumnOf(const http::QueryParams& params, const models::ModelConfig& model,
                             bool& valid);

}  // namespace controllers

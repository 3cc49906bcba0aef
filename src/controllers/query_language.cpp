/*
 * Turns a listing's query parameters into pieces of SQL and the arguments bound to them.
 * validateFilterField and buildWhere both read names through parseFilterKey, but the first reports
 * a name that does not parse while the second passes over it, so validation has to come first if a
 * client is to hear of a mistyped filter. Each parsed filter goes through opToSQL and becomes one
 * condition joined by AND. The sort and distinct functions return the requested column even when
 * it is refused, so their `valid` result must be checked before the column is written into a
 * statement.
 */
#include "controllers/query_language.h"

#include <array>
#include <unordered_set>

#include "base/text.h"
#include "db/case_insensitive.h"

namespace controllers {
namespace {

constexpr std::array<std::string_view, 6> kReservedParams = {"limit", "page",     "sortby",
                                                             "order", "distinct", "all"};

constexpr std::string_view kFilterSeparator = "__";

// Used for LIKE patterns as well as SQL pieces: wrapped("%", "ab", "%") gives "%ab%".
std::string wrapped(std::string_view before, std::string_view value, std::string_view after) {
  std::string out;
  out.reserve(before.size() + value.size() + after.size());
  out.append(before).append(value).append(after);
  return out;
}

std::string joined(std::string_view column, std::string_view tail) {
  return wrapped("", column, tail);
}

// "1", or "true" in any case; every other text, the empty one included, means "not null".
bool meansTrue(std::string_view v) {
  if (v == "1") return true;
  // The length is tested first, so only a four-byte text is ever lower-cased.
  return v.size() == 4 && base::ToLower(v) == "true";
}

}  // namespace

bool IsReservedParam(std::string_view name) {
  for (std::string_view reserved : kReservedParams) {
    if (name == reserved) return true;
  }
  return false;
}

std::optional<std::string> validateFilterField(const http::QueryParams& params,
                                               const models::ModelConfig& model) {
  for (const http::QueryParam p : params) {
    if (IsReservedParam(p.name)) continue;
    // The search stops at the first bad name, which is copied so that the result does not depend
    // on the request's storage.
    if (!parseFilterKey(p.name, model)) return std::string(p.name);
  }
  return std::nullopt;
}

std::optional<FilterKey> parseFilterKey(std::string_view name, const models::ModelConfig& model) {
  if (auto it = model.AllowedFields.find(name); it != model.AllowedFields.end()) {
    // An exact match on a secret column ends here and is not tried again as a shorter column with
    // an operator.
    if (model.SecretFields.contains(name)) return std::nullopt;
    return FilterKey{*it, {}};
  }
  // The longest matching column wins, so that with columns "a" and "a__b" the name
  // "a__b__gt" reads as "a__b" with "gt" rather than depending on the set's order.
  std::optional<FilterKey> found;
  for (const std::string& column : model.AllowedFields) {
    // A name shorter than the column and separator cannot match. One of exactly that length, such
    // as "price__", does match and has an empty operator.
    if (name.size() < column.size() + kFilterSeparator.size()) continue;
    if (!name.starts_with(column)) continue;
    if (name.substr(column.size(), kFilterSeparator.size()) != kFilterSeparator) continue;
    if (found && found->column.size() >= column.size()) continue;
    if (model.SecretFields.contains(column)) continue;
    // For "price__gte" the column is the first 5 bytes and the operator starts at byte 7, giving
    // "price" and "gte".
    found = FilterKey{column, name.substr(column.size() + kFilterSeparator.size())};
  }
  return found;
}

// Operators are matched case-sensitively. The column is written into the SQL as it stands, so it
// must come from the table's definition, as parseFilterKey ensures; the value goes only into the
// argument.
Condition opToSQL(db::Dialect dialect, std::string_view column, std::string_view op,
                  std::string_view value) {
  if (op == "gt") return {joined(column, " > ?"), std::string(value)};
  if (op == "gte") return {joined(column, " >= ?"), std::string(value)};
  if (op == "lt") return {joined(column, " < ?"), std::string(value)};
  if (op == "lte") return {joined(column, " <= ?"), std::string(value)};
  if (op == "iexact") return {db::IEqualFrag(dialect, column), std::string(value)};
  // The value's own "%" and "_" are left as they are: clients may use them as wildcards.
  if (op == "contains") return {joined(column, " LIKE ?"), wrapped("%", value, "%")};
  if (op == "startswith") return {joined(column, " LIKE ?"), wrapped("", value, "%")};
  if (op == "endswith") return {joined(column, " LIKE ?"), wrapped("%", value, "")};
  if (op == "icontains") return {db::ILikeFrag(dialect, column), wrapped("%", value, "%")};
  if (op == "istartswith") return {db::ILikeFrag(dialect, column), wrapped("", value, "%")};
  if (op == "iendswith") return {db::ILikeFrag(dialect, column), wrapped("%", value, "")};
  if (op == "isnull") {
    // The value only picks the keyword. With no marker in the text there must be no argument, or
    // the later arguments would shift against their markers.
    return {joined(column, meansTrue(value) ? " IS NULL" : " IS NOT NULL"), std::nullopt};
  }
  // "exact", the empty operator and any operator we do not know compare for equality.
  return {joined(column, " = ?"), std::string(value)};
}

// Repeats are judged by the whole parameter name, so "price__gt=5" and "price__lt=9" both apply
// and give " WHERE price > ? AND price < ?" with the arguments "5" and "9".
Where buildWhere(db::Dialect dialect, const http::QueryParams& params,
                 const models::ModelConfig& model) {
  Where where;
  std::unordered_set<std::string_view> seen;
  for (const http::QueryParam p : params) {
    if (IsReservedParam(p.name)) continue;
    // Only the first value of a name counts; later pairs with the same name are ignored.
    if (!seen.insert(p.name).second) continue;
    const std::optional<FilterKey> key = parseFilterKey(p.name, model);
    if (!key) continue;
    Condition condition = opToSQL(dialect, key->column, key->op, p.value);
    where.clause.append(where.clause.empty() ? " WHERE " : " AND ").append(condition.sql);
    // Appended together with its condition, so the n-th marker binds the n-th argument.
    if (condition.arg) where.args.emplace_back(std::move(*condition.arg));
  }
  return where;
}

std::string selectCols(const models::ModelConfig& model) {
  std::string out;
  appendSelectCols(out, model);
  return out;
}

void appendSelectCols(std::string& out, const models::ModelConfig& model) {
  // The buffer may already hold text such as "SELECT ", so separators and the "*" fallback are
  // decided by what was added since this point, not by whether the buffer is empty.
  const size_t start = out.size();
  const bool hides = !model.HiddenFields.empty();
  for (const std::string& column : model.Columns) {
    if (hides && model.HiddenFields.contains(column)) continue;
    if (out.size() > start) out.append(", ");
    out.append(column);
  }
  if (out.size() == start) out.push_back('*');
}

Sort SortOf(const http::QueryParams& params, const models::ModelConfig& model, bool& valid) {
  Sort sort;
  const std::optional<std::string_view> sortby = params.First("sortby");
  sort.column = sortby && !sortby->empty() ? std::string(*sortby) : model.PKColumn;
  // The key column used as the default passes the same test as a requested one.
  valid = model.AllowedFields.contains(sort.column) && !model.SecretFields.contains(sort.column);
  const std::optional<std::string_view> order = params.First("order");
  // Only "desc", in any case, sorts downwards; a missing or unknown order sorts upwards. Both
  // results are literals, so no request text reaches the direction.
  sort.direction = order && base::ToLower(*order) == "desc" ? "DESC" : "ASC";
  return sort;
}

std::string DistinctColumnOf(const http::QueryParams& params, const models::ModelConfig& model,
                             bool& valid) {
  std::string column = base::ToLower(params.First("distinct").value_or(""));
  // The test is against the hidden columns here, whereas filters and sorting test the secret ones.
  valid = model.AllowedFields.contains(column) && !model.HiddenFields.contains(column);
  return column;
}

}  // namespace controllers

#include "db/placeholders.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace db {
namespace {

size_t decimalDigits(size_t n) {
  size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

size_t CountPlaceholders(std::string_view sql) {
  return static_cast<size_t>(std::count(sql.begin(), sql.end(), '?'));
}

bool HasPlaceholder(std::string_view sql) {
  return sql.find('?') != std::string_view::npos;
}

std::string NumberPlaceholders(std::string_view sql, std::string_view prefix) {
  return NumberPlaceholders(sql, prefix, std::numeric_limits<size_t>::max());
}

std::string NumberPlaceholders(std::string_view sql, std::string_view prefix, size_t max_markers) {
  const size_t markers = std::min(CountPlaceholders(sql), max_markers);
  // Each numbered marker drops its "?" and gains the prefix and at most as many digits
  // as the largest ordinal, so this bound is never exceeded and the buffer never moves.
  std::string out;
  out.reserve(sql.size() + markers * (prefix.size() + decimalDigits(markers)));

  size_t ordinal = 0;
  size_t copied_to = 0;  // bytes of `sql` before this index are already in `out`
  for (size_t i = 0; i < sql.size() && ordinal < markers; ++i) {
    if (sql[i] != '?') continue;
    out.append(sql.substr(copied_to, i - copied_to));
    out.append(prefix);
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ++ordinal);
    (void)ec;  // 24 bytes hold any size_t
    out.append(digits, end);
    copied_to = i + 1;
  }
  out.append(sql.substr(copied_to));
  return out;
}

std::string_view MarkerPrefix(Dialect dialect, StatementSource source) {
  switch (dialect) {
    case Dialect::kPostgreSQL:
      return "$";
    case Dialect::kSQLServer:
      return source == StatementSource::kBuilt ? "@p" : "";
    case Dialect::kOracle:
      return source == StatementSource::kBuilt ? ":" : "";
    case Dialect::kMySQL:
    case Dialect::kSQLite:
      break;
  }
  return "";
}

std::string ReplacePlaceholders(Dialect dialect, std::string_view sql, StatementSource source) {
  std::string_view prefix = MarkerPrefix(dialect, source);
  if (prefix.empty() || !HasPlaceholder(sql)) return std::string(sql);
  return NumberPlaceholders(sql, prefix);
}

}  // namespace db

#pragma once
// Parameter markers. Every statement is built with "?" as its marker; before it reaches
// the database the markers are rewritten into the form the active dialect accepts:
// "@p1, @p2, ..." on SQL Server, ":1, :2, ..." on Oracle, "$1, $2, ..." on PostgreSQL
// (done by the PostgreSQL backend, not here), "?" unchanged on MySQL and SQLite.
//
// The rewriting walks bytes and knows nothing of SQL: a "?" inside a quoted literal or a
// comment is numbered like any other. UTF-8 text passes through byte for byte, since no
// byte of a multi-byte character is 0x3F. None of these functions fails; all are pure
// and safe to call from any thread once the dialect is set at start-up.

#include <cstddef>
#include <string>
#include <string_view>

namespace db {

// Number of "?" bytes in `sql`.
size_t CountPlaceholders(std::string_view sql);
// True when `sql` holds at least one "?"; lets a caller skip copying a text with none.
bool HasPlaceholder(std::string_view sql);

// Returns `sql` with each "?" replaced by `prefix` followed by its ordinal, counted from
// 1 in decimal without leading zeros. Every other byte is copied. The result is built in
// one pass into a buffer reserved once, large enough that it never grows.
std::string NumberPlaceholders(std::string_view sql, std::string_view prefix);
// As above, but only the first `max_markers` markers are numbered; any "?" after them is
// copied unchanged.
std::string NumberPlaceholders(std::string_view sql, std::string_view prefix, size_t max_markers);

// Returns `sql` in the marker form of the active dialect: numbered with "@p" on SQL
// Server and ":" on Oracle, unchanged (moved, not copied) on PostgreSQL, MySQL and SQLite.
std::string ReplacePlaceholders(std::string sql);

}  // namespace db

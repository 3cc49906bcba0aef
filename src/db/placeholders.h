#pragma once
// Parameter markers. Every statement is written with "?" as its marker; the markers are
// rewritten into the form each database accepts in exactly one place, ReplacePlaceholders,
// which the connection of each dialect applies when it prepares a statement:
//   PostgreSQL   $1, $2, ...
//   SQL Server   @p1, @p2, ...
//   Oracle       :1, :2, ...
//   MySQL, SQLite  "?" unchanged
// Callers of the access layer always pass "?" markers and never number them themselves.
// Raw queries, whose text comes from a client, are the one exception: they are numbered on
// PostgreSQL (whose server accepts nothing else) and reach the other databases as written.
//
// The rewriting walks bytes and knows nothing of SQL: a "?" inside a quoted literal or a
// comment is numbered like any other. UTF-8 text passes through byte for byte, since no
// byte of a multi-byte character is 0x3F. None of these functions fails; all are pure.

#include <cstddef>
#include <string>
#include <string_view>

#include "db/dialect.h"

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

// Where a statement's text comes from.
enum class StatementSource {
  kBuilt,  // written by the server from the table definitions
  kRaw,    // a client's own SELECT
};

// The prefix of the numbered markers that `dialect` takes for statements from `source`;
// empty where "?" stays as it is.
std::string_view MarkerPrefix(Dialect dialect, StatementSource source = StatementSource::kBuilt);

// `sql` in the marker form that `dialect` takes (see above); a text with nothing to rewrite
// comes back as it is.
std::string ReplacePlaceholders(Dialect dialect, std::string_view sql,
                                StatementSource source = StatementSource::kBuilt);

}  // namespace db

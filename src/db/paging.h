#pragma once
// The paging clause appended to a listing's SELECT. Its two markers take the page size
// and the offset, in an order that depends on the dialect:
//   PostgreSQL, MySQL, SQLite   " LIMIT ? OFFSET ?"                      limit, offset
//   SQL Server, Oracle          " OFFSET ? ROWS FETCH NEXT ? ROWS ONLY"  offset, limit
// Callers append `sql` after ORDER BY and bind `args` in order after the WHERE arguments,
// so they never need to know the order themselves. Pure.

#include <array>
#include <cstdint>
#include <string_view>

#include "db/dialect.h"

namespace db {

struct PageClause {
  std::string_view sql;         // static text, valid for the life of the program
  std::array<int64_t, 2> args;  // bound to the clause's first and second "?"
};

// The paging clause of `dialect` for pages of `limit` rows skipping `offset`.
PageClause PaginateSQL(Dialect dialect, int64_t limit, int64_t offset);

// The offset of page `page` (counted from 1) for pages of `limit` rows, that is
// limit * (page - 1). A page below 1 gives 0; a product beyond the int64_t range gives
// INT64_MAX, which reads as a page past the end rather than wrapping around.
int64_t PageOffset(int64_t limit, int64_t page);

}  // namespace db

#include "db/paging.h"

#include <limits>

namespace db {

PageClause PaginateSQL(Dialect dialect, int64_t limit, int64_t offset) {
  switch (dialect) {
    case Dialect::kSQLServer:
    case Dialect::kOracle:
      return {" OFFSET ? ROWS FETCH NEXT ? ROWS ONLY", {offset, limit}};
    case Dialect::kPostgreSQL:
    case Dialect::kMySQL:
    case Dialect::kSQLite:
      break;
  }
  return {" LIMIT ? OFFSET ?", {limit, offset}};
}

int64_t PageOffset(int64_t limit, int64_t page) {
  if (page <= 1 || limit <= 0) return 0;
  int64_t offset = 0;
  if (__builtin_mul_overflow(limit, page - 1, &offset)) {
    return std::numeric_limits<int64_t>::max();
  }
  return offset;
}

}  // namespace db

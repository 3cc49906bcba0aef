/*
 * Assembles the SQL text of the resource handlers from table definitions and the pieces made by
 * the query language. Only PageStatement returns its arguments with the text; for the others the
 * caller binds them in marker order. Names are written verbatim, so a sort or distinct column must
 * have been found valid beforehand.
 */
#include "controllers/statements.h"

#include "db/paging.h"

namespace controllers {
namespace {

// Appends every piece to one buffer. Statements are built this way rather than with
// operator+ on temporaries, which g++ 12 misreads at -O3 (a false -Wrestrict).
std::string concat(std::initializer_list<std::string_view> pieces) {
  // The sizes are summed first so that the buffer is allocated once.
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) out.append(p);
  return out;
}

}  // namespace

std::string CountSQL(std::string_view table, const Where& where) {
  return concat({"SELECT COUNT(*) FROM ", table, where.clause});
}

std::string DistinctSQL(std::string_view table, std::string_view column, const Where& where) {
  return concat({"SELECT DISTINCT ", column, " FROM ", table, where.clause, " ORDER BY ", column});
}

Statement PageStatement(db::Dialect dialect, std::string_view table,
                        const models::ModelConfig& model, Where where, const Sort& sort,
                        int64_t limit, int64_t offset) {
  db::PageClause paging = db::PaginateSQL(dialect, limit, offset);
  // The clause's text is copied before its arguments are moved out, since braced initialisers run
  // from left to right.
  Statement s{concat({"SELECT ", selectCols(model), " FROM ", table, where.clause, " ORDER BY ",
                      sort.column, " ", sort.direction, paging.sql}),
              std::move(where.args)};
  // The paging clause ends the statement, so its two arguments follow those of the filters, in the
  // order the dialect's clause gives them.
  s.args.emplace_back(paging.args[0]);
  s.args.emplace_back(paging.args[1]);
  return s;
}

std::string ReadSQL(std::string_view table, const models::ModelConfig& model) {
  std::string sql;
  sql.reserve(128);
  sql.append("SELECT ");
  appendSelectCols(sql, model);
  sql.append(" FROM ").append(table).append(" WHERE ").append(model.PKColumn).append(" = ?");
  return sql;
}

// The caller binds the new values in the order of `columns` and the key last. At least one column
// is needed, or nothing would stand between SET and WHERE.
std::string UpdateSQL(std::string_view table, std::span<const std::string_view> columns,
                      std::string_view pk_column) {
  std::string sql = concat({"UPDATE ", table, " SET "});
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql.append(", ");
    sql.append(columns[i]).append(" = ?");
  }
  sql.append(" WHERE ").append(pk_column).append(" = ?");
  return sql;
}

std::string DeleteSQL(std::string_view table, std::string_view pk_column) {
  return concat({"DELETE FROM ", table, " WHERE ", pk_column, " = ?"});
}

}  // namespace controllers

#include "db/insert_sql.h"

#include "db/placeholders.h"

namespace db {

std::string InsertSQL(Dialect dialect, std::string_view table,
                      const std::vector<std::string>& columns, std::string_view pk_column) {
  std::string column_list;
  std::string mark_list;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      column_list.append(", ");
      mark_list.append(", ");
    }
    column_list.append(columns[i]);
    mark_list.push_back('?');
  }

  std::string sql = "INSERT INTO ";
  sql.append(table).append(" (").append(column_list).append(")");
  switch (dialect) {
    case Dialect::kPostgreSQL:
      sql.append(" VALUES (").append(mark_list).append(") RETURNING ").append(pk_column);
      break;
    case Dialect::kSQLServer:
      sql.append(" OUTPUT INSERTED.").append(pk_column);
      sql.append(" VALUES (").append(mark_list).append(")");
      break;
    case Dialect::kMySQL:
    case Dialect::kSQLite:
    case Dialect::kOracle:
      // The key comes back through the driver's last-insert id or, on Oracle, through
      // the RETURNING ... INTO clause that buildOracleInsertReturning adds.
      sql.append(" VALUES (").append(mark_list).append(")");
      break;
  }
  return sql;
}

std::string buildOracleInsertReturning(std::string_view sql, std::string_view pk_column,
                                       size_t n_values) {
  std::string out = NumberPlaceholders(sql, ":", n_values);
  out.append(" RETURNING ").append(pk_column).append(" INTO :pk_out");
  return out;
}

std::string OracleInsertReturningInto(std::string_view sql, std::string_view pk_column) {
  std::string out(sql);
  out.append(" RETURNING ").append(pk_column).append(" INTO ?");
  return out;
}

}  // namespace db

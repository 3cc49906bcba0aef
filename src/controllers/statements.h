#pragma once
// The statements of the resource handlers, as pure functions of the dialect and the table's
// definition. Table and column names come from the table definitions and are written
// verbatim; every value is a "?" marker with its bound argument, the markers left for the
// connection to rewrite for its dialect.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/query_language.h"
#include "db/dialect.h"
#include "db/value.h"
#include "models/model_config.h"

namespace controllers {

struct Statement {
  std::string sql;
  std::vector<db::Value> args;  // in the order of the markers
};

// SELECT COUNT(*) FROM t[ WHERE ...]; the arguments are the WHERE clause's.
std::string CountSQL(std::string_view table, const Where& where);

// SELECT DISTINCT c FROM t[ WHERE ...] ORDER BY c; the arguments are the WHERE clause's.
std::string DistinctSQL(std::string_view table, std::string_view column, const Where& where);

// SELECT <visible columns> FROM t[ WHERE ...] ORDER BY c ASC|DESC and the dialect's paging
// clause, its two arguments after the WHERE arguments (taken over from `where`).
Statement PageStatement(db::Dialect dialect, std::string_view table,
                        const models::ModelConfig& model, Where where, const Sort& sort,
                        int64_t limit, int64_t offset);

// SELECT <visible columns> FROM t WHERE pk = ?
std::string ReadSQL(std::string_view table, const models::ModelConfig& model);

// UPDATE t SET a = ?, b = ? WHERE pk = ?
std::string UpdateSQL(std::string_view table, std::span<const std::string_view> columns,
                      std::string_view pk_column);

// DELETE FROM t WHERE pk = ?
std::string DeleteSQL(std::string_view table, std::string_view pk_column);

}  // namespace controllers

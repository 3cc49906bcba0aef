#pragma once
// The text of the INSERT statement that creates one record and names its generated key.
// Names are written verbatim (no quoting, no change of case): they come from the table
// definitions, never from a request. Values are never written into the text; each
// column gets a "?" marker, bound by position when the statement runs.
//
// Pure text building: nothing here fails.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/dialect.h"

namespace db {

// The INSERT statement for `columns` of `table` in `dialect`, with one "?" per
// column, columns and markers each joined by ", ":
//   PostgreSQL          INSERT INTO t (a, b) VALUES (?, ?) RETURNING pk
//   SQL Server          INSERT INTO t (a, b) OUTPUT INSERTED.pk VALUES (?, ?)
//   MySQL, SQLite, Oracle  INSERT INTO t (a, b) VALUES (?, ?)
// The markers are left as "?"; running the statement rewrites them for the dialect.
std::string InsertSQL(Dialect dialect, std::string_view table,
                      const std::vector<std::string>& columns, std::string_view pk_column);

// The Oracle form of an InsertSQL statement in Oracle's own numbering, as it reads in
// Oracle's terms: the first `n_values` markers become :1 to :n in order (markers beyond
// them, if any, stay "?"), and " RETURNING pk INTO :pk_out" is appended. The ODBC backend
// runs the same statement as OracleInsertReturningInto writes it, binding the values and
// then pk_out by position to ODBC's "?" markers.
std::string buildOracleInsertReturning(std::string_view sql, std::string_view pk_column,
                                       size_t n_values);

// The Oracle form that the ODBC backend runs: an InsertSQL statement with
// " RETURNING pk INTO ?" appended, its markers left as "?". The last marker is the output
// parameter that receives the key; the values bind to the markers before it, in order.
std::string OracleInsertReturningInto(std::string_view sql, std::string_view pk_column);

}  // namespace db

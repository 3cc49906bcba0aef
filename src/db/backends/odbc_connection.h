#pragma once
// The ODBC backend, on the unixODBC driver manager: SQL Server (FreeTDS or Microsoft's
// driver) and Oracle (Oracle's driver), and any other driver as a generic target.
//
// The connection owns its environment, connection and statement handles; nothing of ODBC
// leaves this backend. It is used by one thread at a time, like every db::Connection.
// Statements arrive with "?" markers. On SQL Server each statement with arguments is sent
// as the sp_executesql batch of SqlServerBatch (the markers numbered @p1, @p2, ... and
// declared by the kinds of the arguments); on Oracle and generic targets it is sent with
// its "?" markers, which are ODBC's own and bound in order. Each distinct text sent is
// prepared once and kept, up to 256 per connection (statement_cache.h).
//
// Arguments: text with its length, 64-bit integers, doubles, booleans (bit) and NULL. A
// text that holds a NUL byte is sent whole to SQL Server and refused, with an error, on
// Oracle and generic targets, whose drivers may cut it there. Cells: integer columns in decimal
// with the integer mark, bit as "true"/"false", real and double precision in the Record forms,
// dates and timestamps as date-times at the offset the process's local time zone has at that time,
// binary columns as their bytes, everything else as the driver's text. Long values are read in
// pieces and never cut short.
//
// Errors carry the SQLSTATE and the driver's message. A failure of SQLSTATE class 08, or a
// driver that reports the connection dead (SQL_ATTR_CONNECTION_DEAD), marks the connection
// broken so that the pool replaces it. Not every driver can tell from an idle connection
// that the server has closed it (MariaDB's can; psqlODBC only learns it from the next
// statement, which then fails with class 08 and breaks the connection).
//
// QueryReadOnly prepares the statement for the one run and refuses it before it runs when
// it has no result columns; a statement that returns rows runs in a transaction that is
// rolled back, so that nothing it wrote stays. On Oracle that transaction is also SET
// TRANSACTION READ ONLY, which refuses data changes; Oracle's DDL still commits by itself
// and is kept from running only by the result-column check. SQL Server and generic targets
// have no read-only transaction here: a statement that returns rows and writes as well
// (INSERT ... OUTPUT) runs, and what it wrote is rolled back. A connection whose rollback
// failed reports itself broken, and any other is no longer Reusable, since its session may
// hold what the rollback left. (With the driver manager's own pooling on, closing the
// connection may leave the session open: that pooling is off unless odbcinst.ini turns it
// on.)
//
// Time-outs: the connect time-out bounds the login (SQL_ATTR_LOGIN_TIMEOUT) and, where the
// driver takes it, each later request (SQL_ATTR_CONNECTION_TIMEOUT); a positive statement
// time-out is set on every statement (SQL_ATTR_QUERY_TIMEOUT), for drivers that honour it
// (psqlODBC does; MariaDB's ODBC driver lets the statement run on).

#include <string_view>

#include "base/result.h"
#include "db/connection.h"
#include "db/connection_settings.h"
#include "db/odbc_text.h"

namespace db {

// Whether the driver manager knows a driver by the name `driver` (compared without regard
// to case). A name holding "/" is a path to a driver library and counts as known; the
// connect then tells. Any thread may call it.
bool OdbcDriverInstalled(std::string_view driver);

// Opens one connection to `target`, with the time-outs of `settings`. When the driver is
// not installed, the error has code kUnavailable and names the driver and the db_odbc_driver
// setting; otherwise it is the driver's diagnostic, with its SQLSTATE, and never holds the
// password. Any thread may call it; connects, and the closing of connections, take one
// process-wide lock in turn, since the driver manager does not guard them itself, so a
// connect may first wait for those ahead of it (each bounded by its login time-out).
base::Result<ConnectionPtr> OpenOdbc(const OdbcTarget& target, const ConnectionSettings& settings);

// The error of a driver that is not installed.
base::Error MissingOdbcDriver(std::string_view driver);

}  // namespace db

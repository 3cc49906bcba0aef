#pragma once
// The texts that the ODBC backend sends: the connection string that names a driver and a
// server, and the form in which a statement reaches SQL Server. Pure functions; nothing
// here touches the ODBC library, so that all of it is tested without a server.

#include <span>
#include <string>
#include <string_view>

#include "db/connection_settings.h"
#include "db/dialect.h"
#include "db/value.h"

namespace db {

// How the ODBC backend treats the database behind a driver.
enum class OdbcFlavor {
  kSQLServer,  // statements through sp_executesql with @p1, @p2, ... markers
  kOracle,     // "?" markers; read-only runs inside SET TRANSACTION READ ONLY
  kGeneric,    // "?" markers and nothing specific to one database
};

// Everything the backend needs to open a connection through the driver manager.
struct OdbcTarget {
  OdbcFlavor flavor = OdbcFlavor::kGeneric;
  std::string driver;             // the name the driver is registered under
  std::string connection_string;  // complete, its Driver attribute included
};

// The driver used for `dialect` when the db_odbc_driver setting is empty: "FreeTDS" for
// SQL Server and "Oracle" for Oracle; empty for the dialects with a driver of their own.
std::string_view DefaultOdbcDriver(Dialect dialect);

// `value` as the value of one connection-string attribute. A value that holds ";", "{", "}"
// or "=", or begins or ends with a blank, is put between braces with each "}" doubled, so
// that no character of a password can end the value early and add an attribute of its own;
// any other value is written as it is, which every driver reads, including those (psqlODBC,
// the SQLite driver) that do not take braces.
std::string OdbcAttributeValue(std::string_view value);

// The target of SQL Server or Oracle for `settings` (its odbc_driver, or the default
// above when empty). SQL Server: Driver, Server, Port, Database, UID, PWD, TDS_Version=7.4
// and ClientCharset=UTF-8 for FreeTDS; for Microsoft's drivers (a name that holds
// "Microsoft" or begins with "ODBC Driver", in any case), "Server" takes "host,port" and
// Port, TDS_Version and ClientCharset are left out. Oracle: Driver,
// DBQ (the easy-connect form //host:port/name), UID and PWD. Every value is written by
// OdbcAttributeValue.
// `dialect` must be SQL Server or Oracle; any other gives a generic target without text.
OdbcTarget OdbcTargetFor(Dialect dialect, const ConnectionSettings& settings);

// The SQL Server declaration of a parameter that takes `value`: nvarchar(max), bigint,
// float or bit; NULL is declared nvarchar(max), which converts to any column type.
std::string_view SqlServerParamType(const Value& value);

// The batch that runs `sql` (written with "?" markers) on SQL Server through
// sp_executesql: the statement with @p1, @p2, ... in place of its markers as an N'...'
// literal (quotes doubled), the declarations of the parameters from the kinds of `args`,
// and one "?" per argument for the driver to bind in order:
//   EXEC sp_executesql N'SELECT a FROM t WHERE b = @p1', N'@p1 bigint', ?
// A statement without arguments comes back unchanged.
std::string SqlServerBatch(std::string_view sql, std::span<const Value> args);

}  // namespace db

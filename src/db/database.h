#pragma once
// Opening the one connection pool of the process with the driver of its dialect.

#include <memory>

#include "base/result.h"
#include "db/connection_settings.h"
#include "db/dialect.h"
#include "db/pool.h"

namespace db {

// The connector of a dialect's driver; an error when this build has no driver for the
// dialect. SQLite takes the settings' name as its data source and ignores the rest. SQL
// Server and Oracle go through ODBC with the driver the settings name (odbc_text.h); when
// the driver manager has no driver by that name the error, of code kUnavailable, names it
// and the db_odbc_driver setting.
base::Result<Connector> DriverConnector(Dialect dialect, const ConnectionSettings& settings);

// Opens the pool "default" with the driver of `dialect` and makes one test connection. A
// failed test connection reads "Register db Ping `default`, " and the driver's error, which
// is also printed on standard output after "[ORM]" and the time.
base::Result<std::unique_ptr<Pool>> OpenPool(Dialect dialect, const ConnectionSettings& settings);

}  // namespace db

#pragma once
// The pools of the process by name. Start-up opens the one pool, "default", with the
// active dialect's driver; every statement afterwards runs on it. Opened on the main
// thread before serving; looked up from any thread afterwards without locks.

#include <string>
#include <string_view>

#include "base/result.h"
#include "db/connection_settings.h"
#include "db/dialect.h"
#include "db/pool.h"

namespace db {

// The connector of a dialect's driver for the connection's settings (SQLite takes
// `settings.name` as its data source); an error when this build has no driver for the
// dialect.
base::Result<Connector> DriverConnector(Dialect dialect, const ConnectionSettings& settings);

// The same for the text BuildConnString writes for `dialect`, split back into its fields.
// For callers that still hold that text: a field holding what the text uses as a separator
// (a blank for PostgreSQL; ":", "@" or "/" for MySQL) does not come back whole, so new code
// passes the settings.
base::Result<Connector> DriverConnector(Dialect dialect, const std::string& conn_string);

// Registers the driver of `dialect`, opens the pool "default" with `settings` and makes
// one test connection. A failed test connection reads "Register db Ping `default`, " and
// the driver's error, which is also printed on standard output after "[ORM]" and the time.
base::Error OpenDefaultPool(Dialect dialect, const ConnectionSettings& settings);

// The pool registered under `name`.
base::Result<Pool*> GetPool(std::string_view name = "default");

}  // namespace db

#pragma once
// The pools of the process by name. Start-up opens the one pool, "default", with the
// active dialect's driver; every statement afterwards runs on it. Opened on the main
// thread before serving; looked up from any thread afterwards without locks.

#include <string>
#include <string_view>

#include "base/result.h"
#include "db/dialect.h"
#include "db/pool.h"

namespace db {

// The connector of a dialect's driver for a connection string; an error when this build
// has no driver for the dialect.
base::Result<Connector> DriverConnector(Dialect dialect, const std::string& conn_string);

// Registers the driver of `dialect`, opens the pool "default" with `conn_string` and makes
// one test connection. A failed test connection reads "Register db Ping `default`, " and
// the driver's error, which is also printed on standard output after "[ORM]" and the time.
base::Error OpenDefaultPool(Dialect dialect, const std::string& conn_string);

// The pool registered under `name`.
base::Result<Pool*> GetPool(std::string_view name = "default");

}  // namespace db

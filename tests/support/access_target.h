#pragma once
// The ways the access layer reaches a live database in the tests: through the dialect's own
// client library, or through a generic ODBC driver of the same server (psqlODBC, MariaDB
// Connector/ODBC, the SQLite ODBC driver), which runs the ODBC backend that SQL Server and
// Oracle use over a server these machines have.

#include <string>

#include "db/backends/odbc_connection.h"
#include "db/database.h"
#include "db/odbc_text.h"
#include "db/pool.h"
#include "server_fixture.h"

namespace testing_support {

struct AccessTarget {
  Database database;
  std::string odbc_driver;  // empty: the dialect's own client library

  bool Odbc() const { return !odbc_driver.empty(); }
  std::string Name() const { return Odbc() ? "odbc_" + database.dialect : database.dialect; }

  // Why the target cannot be used here; empty when it can.
  std::string Missing() const {
    if (std::string why = database.Missing(); !why.empty()) return why;
    if (Odbc() && !db::OdbcDriverInstalled(odbc_driver)) {
      return "the ODBC driver \"" + odbc_driver + "\" is not installed; run scripts/install-deps";
    }
    return "";
  }

  // A generic ODBC target for the server; SQLite opens the file at `sqlite_path`.
  db::OdbcTarget Target(const std::string& sqlite_path) const {
    db::OdbcTarget target{db::OdbcFlavor::kGeneric, odbc_driver, ""};
    std::string& text = target.connection_string;
    auto add = [&text](const char* key, const std::string& value) {
      text.append(key).append("=").append(db::OdbcAttributeValue(value)).append(";");
    };
    add("Driver", odbc_driver);
    if (database.dialect == "sqlite") {
      add("Database", sqlite_path);
      return target;
    }
    db::ConnectionSettings s = database.Settings();
    add("Server", s.server);
    add("Port", s.port);
    add("Database", s.name);
    add("UID", s.user);
    add("PWD", s.password);
    // Booleans as bit rather than characters; updates that report the rows they matched,
    // as the native MySQL backend does.
    if (database.dialect == "postgres") text.append("BoolsAsChar=0;");
    if (database.dialect == "mysql") text.append("CHARSET=utf8mb4;OPTION=2;");
    return target;
  }

  // The connector of the target, with the statement time-out given (0: none); fails only
  // when the dialect has no driver.
  base::Result<db::Connector> Connector(const std::string& sqlite_path,
                                        int statement_timeout_seconds = 0) const {
    db::ConnectionSettings settings = database.Settings(sqlite_path);
    settings.statement_timeout_seconds = statement_timeout_seconds;
    if (!Odbc()) return db::DriverConnector(db::ParseDialect(database.dialect), settings);
    return db::Connector(
        [target = Target(sqlite_path), settings] { return db::OpenOdbc(target, settings); });
  }
};

inline void PrintTo(const AccessTarget& t, std::ostream* os) {
  *os << t.Name();
}

inline const AccessTarget kAccessTargets[] = {
    {{"sqlite"}, ""},
    {{"postgres"}, ""},
    {{"mysql"}, ""},
    {{"sqlite"}, "SQLite3"},
    {{"postgres"}, "PostgreSQL Unicode"},
    {{"mysql"}, "MariaDB Unicode"},
};

}  // namespace testing_support

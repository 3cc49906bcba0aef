#pragma once
// The fields that locate and open a connection to a database server, each exactly as the
// settings give it: nothing in them is parsed, quoted or escaped on the way to the client
// library, so any of them may hold blanks, quotes, "@", ":" or "/". SQLite uses `name`
// alone, as its data source.

#include <string>

namespace db {

// The fields of a connection to a database server, as the settings give them, and the
// bounds on its waits.
struct ConnectionSettings {
  std::string server, port, user, password, name;
  // Seconds allowed for opening a connection to a server.
  int connect_timeout_seconds = 10;
  // Seconds one statement may take, waits for locks included, before the database cancels
  // it with an error; 0 sets no bound.
  int statement_timeout_seconds = 0;
  // SQLite only: its synchronous level (OFF, NORMAL, FULL or EXTRA).
  std::string sqlite_synchronous = "FULL";
  // SQL Server and Oracle: the ODBC driver, by the name the driver manager registered it
  // under; empty for the dialect's default (see odbc_text.h).
  std::string odbc_driver = {};
};

}  // namespace db

#pragma once
// The MySQL/MariaDB backend, over MariaDB Connector/C.
//
// OpenMySql connects with the dialect's connection string
//   USER:PASSWORD@tcp(HOST:PORT)/DBNAME?charset=utf8mb4&parseTime=True&loc=Local
// over TCP, with autocommit on and "found rows" semantics: an UPDATE reports the rows its
// WHERE clause matched, also those it left unchanged because they already held the new
// values. A failed open answers the client library's message; a malformed string answers
// what is wrong with it, never the password.
//
// The returned connection owns its client handle and every prepared statement; it keeps
// up to 256 statements keyed by their SQL text, dropping the least recently used one when
// a new text would exceed that. One thread at a time may use it. Cell texts handed to a
// RowSink view buffers of the connection and are valid only during the Row call.
//
// How columns read: integers (and YEAR) in decimal, signed or unsigned as the column is;
// FLOAT in single and DOUBLE in double precision; DECIMAL as the server writes it; TIME as
// "[-]HH:MM:SS" with the column's fraction digits; strings, BLOB and BIT as their bytes.
// DATE, DATETIME and TIMESTAMP are date-times (DATE at midnight) when parseTime is on, with
// the local offset of that wall time under loc=Local and "Z" under loc=UTC; with parseTime
// off, and for zero dates such as "0000-00-00", they read as the server's text forms.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/connection.h"

namespace db {

// The parts of a MySQL connection string.
struct MySqlDsn {
  std::string user;
  std::string password;
  std::string host;
  unsigned int port = 3306;  // when tcp(...) names no port
  std::string database;      // empty: no default database
  std::string charset;       // empty: the client library's default
  bool parse_time = false;   // parseTime
  bool local_time = false;   // loc=Local; loc=UTC or absent: false
};

// Splits a connection string. The user runs up to the first ":", the password up to the
// "@" that starts the last "@tcp(", so a password may hold ":" and "@". Parameters other
// than charset, parseTime (true/false, also 1/0, t/f) and loc (Local or UTC) are errors.
// Pure; the error text never holds the password.
base::Result<MySqlDsn> ParseMySqlDsn(std::string_view dsn);

// Opens one connection. Any thread may call it.
base::Result<ConnectionPtr> OpenMySql(const std::string& dsn);

}  // namespace db

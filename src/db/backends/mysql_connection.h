#pragma once
// The MySQL/MariaDB backend, over MariaDB Connector/C.
//
// OpenMySql connects over TCP to `settings.server` on `settings.port`, as `settings.user`
// with `settings.password`, with `settings.name` as the default database (none when empty),
// the utf8mb4 character set, autocommit on and "found rows" semantics: an UPDATE reports
// the rows its WHERE clause matched, also those it left unchanged because they already held
// the new values. It waits at most ten seconds for the server. Every field reaches the
// client library as given, so any of them may hold blanks, quotes, "@", ":" or "/". A port
// that is not a number from 1 to 65535 fails before anything is tried; a failed open answers
// the client library's message. No error holds the password.
//
// The returned connection owns its client handle and every prepared statement; it keeps
// up to 256 statements keyed by their SQL text, dropping the least recently used one when
// a new text would exceed that (a text longer than 4 KiB is kept only until the next such
// text, see statement_cache.h). One thread at a time may use it. Cell texts handed to a
// RowSink view buffers of the connection and are valid only during the Row call.
//
// A kept statement whose table changed since it was prepared follows the change: when the
// number of its columns changed, the client library cannot read the rows of the run, so it
// is prepared again and run a second time; when only their types or sizes changed, the rows
// of the one run are read and the names taken from the statement prepared anew. A column
// that was only renamed, keeping its type and size, leaves the client library no trace to
// go by and keeps its former name until the statement leaves the cache. A statement that
// returns rows the server does not describe at prepare (a data change with RETURNING) is
// prepared again for every run, the only way to learn its column names, and so never runs
// twice.
//
// QueryReadOnly prepares its statement for the one run, outside the cache, and runs it
// inside START TRANSACTION READ ONLY and a ROLLBACK; a connection whose rollback failed
// marks itself broken, and any other is no longer Reusable, since its session may hold
// what the rollback left (a named lock, a user variable).
//
// How columns read: integers (and YEAR) in decimal, signed or unsigned as the column is;
// FLOAT in single and DOUBLE in double precision; DECIMAL as the server writes it; TIME as
// "[-]HH:MM:SS" with the column's fraction digits; strings, BLOB and BIT as their bytes.
// DATE, DATETIME and TIMESTAMP are date-times (DATE at midnight): the server's wall time
// with the offset the process's local time zone has at that time. Zero dates such as
// "0000-00-00" read as the server's text forms.

#include "base/result.h"
#include "db/connection.h"
#include "db/connection_settings.h"

namespace db {

// Opens one connection. Any thread may call it.
base::Result<ConnectionPtr> OpenMySql(const ConnectionSettings& settings);

}  // namespace db

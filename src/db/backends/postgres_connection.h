#pragma once
// The PostgreSQL backend, on libpq.
//
// The connection owns its PGconn and every PGresult it reads; nothing of libpq leaves this
// backend. It is used by one thread at a time, like every db::Connection. Statements
// arrive with "?" markers and are sent with "$1", "$2", ... in their place; each distinct
// text is prepared once on the server under a generated name and reused, up to 256 per
// connection, the least recently used being deallocated to make room (a text longer than
// 4 KiB only until the next such text, see statement_cache.h). QueryReadOnly sends its
// text as the unnamed statement instead, once, numbered in the same way, inside a
// transaction that is read-only and rolled back; a connection whose transaction could not
// be ended reports itself broken, and any other is no longer Reusable, since its session
// may hold what the rollback left (an advisory lock). Arguments and results travel in libpq's text
// format; result cells are turned into the Record forms of record_text.h by the column's type
// (booleans, floating point, timestamps and dates), every other type keeping PostgreSQL's
// own text. The session runs with DateStyle ISO and client encoding UTF8, set at connect.

#include "base/result.h"
#include "db/connection.h"
#include "db/connection_settings.h"

namespace db {

// Connects to `settings.server` on `settings.port` as `settings.user` with
// `settings.password`, to the database `settings.name`, without SSL, waiting at most ten
// seconds for the server. Each field reaches libpq as given (the name is never read as a
// connection string); an empty one takes libpq's default (the PG* environment, then its
// built-in value). On failure the error is libpq's message on one line, e.g. a failed
// password authentication. Any thread may call it.
base::Result<ConnectionPtr> OpenPostgres(const ConnectionSettings& settings);

}  // namespace db

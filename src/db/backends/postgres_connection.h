#pragma once
// The PostgreSQL backend, on libpq.
//
// The connection owns its PGconn and every PGresult it reads; nothing of libpq leaves this
// backend. It is used by one thread at a time, like every db::Connection. Statements
// arrive with "?" markers and are sent with "$1", "$2", ... in their place; each distinct
// text is prepared once on the server under a generated name and reused, up to 256 per
// connection, the least recently used being deallocated to make room. Arguments and
// results travel in libpq's text format; result cells are turned into the Record forms
// of record_text.h by the column's type (booleans, floating point, timestamps and dates),
// every other type keeping PostgreSQL's own text. The session runs with DateStyle ISO and
// client encoding UTF8, set at connect.

#include <string>

#include "base/result.h"
#include "db/connection.h"

namespace db {

// Connects with a libpq connection string ("host=... port=... user=... password=...
// dbname=... sslmode=disable"). On failure the error is libpq's message without its
// trailing newline, e.g. a failed password authentication.
base::Result<ConnectionPtr> OpenPostgres(const std::string& conninfo);

}  // namespace db

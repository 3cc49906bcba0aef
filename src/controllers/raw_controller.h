#pragma once
// GET /api/v1/raw: runs the one SELECT statement a client writes in the parameter "q" and
// answers all its rows as Records, with their count. Off unless allow_raw_query is on. The
// statement is not bound to the published tables: it reads whatever the database account
// may read, and hidden columns play no part. It runs read-only at the database (see
// db::Connection::QueryReadOnly), so one that would write is refused there.

#include "controllers/context.h"

namespace controllers {

struct RawController {
  static void Get(Context& ctx);
};

}  // namespace controllers

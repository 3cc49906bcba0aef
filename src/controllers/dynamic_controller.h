#pragma once
// The handlers that serve every published table: listing, single read, creation, partial
// update and deletion. Each reads the table's definition from the registry, checks the
// request in a fixed order, runs at most two statements on the shared pool and answers
// with exactly one reply.

#include "controllers/context.h"

namespace controllers {

struct DynamicController {
  static void Get(Context& ctx);     // GET /api/v1/:table
  static void GetOne(Context& ctx);  // GET /api/v1/:table/:id
  static void Post(Context& ctx);    // POST /api/v1/:table
  static void Put(Context& ctx);     // PUT /api/v1/:table[/:id]
  static void Delete(Context& ctx);  // DELETE /api/v1/:table[/:id]
};

}  // namespace controllers

#pragma once
// GET /api/v1/openapi.json: the OpenAPI document of the API, behind the request guard like
// every path under /api/v1.

#include "controllers/context.h"

namespace controllers {

struct OpenApiController {
  // Replies 200 with the document that start-up built (Services::openapi_document); the
  // request is not read. Any thread; reads only Services.
  static void Get(Context& ctx);
};

}  // namespace controllers

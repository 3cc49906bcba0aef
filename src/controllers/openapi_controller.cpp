#include "controllers/openapi_controller.h"

#include "controllers/base_controller.h"

namespace controllers {

void OpenApiController::Get(Context& ctx) {
  // The document never changes while the server runs: it is sent as built.
  WriteReply(ctx, 200, ctx.services.openapi_document);
}

}  // namespace controllers

/*
 * Both helpers send the error reply themselves, so a handler that gets nullopt or false has only
 * to return.
 */
#include "controllers/table_lookup.h"

#include "base/text.h"
#include "controllers/base_controller.h"

namespace controllers {

std::optional<TableRef> LookupTable(Context& ctx) {
  std::string name = base::ToLower(ctx.Param("table"));
  const models::ModelConfig* model = ctx.services.registry.Find(name);
  if (model == nullptr) {
    jsonError(ctx, ApiError::kResourceNotFound);
    return std::nullopt;
  }
  // The name is moved out only here, after the lookup has used it.
  return TableRef{std::move(name), model};
}

bool CheckAllowed(Context& ctx, bool allowed) {
  if (!allowed) jsonError(ctx, ApiError::kMethodNotAllowed);
  return allowed;
}

}  // namespace controllers

#include "controllers/table_lookup.h"

#include "base/text.h"
#include "controllers/base_controller.h"
#include "models/registry.h"

namespace controllers {

std::optional<TableRef> LookupTable(routers::Context& ctx) {
  std::string name = base::ToLower(ctx.Param("table"));
  const models::ModelConfig* model = models::FindTable(name);
  if (model == nullptr) {
    jsonError(ctx, 404, "resource_not_found");
    return std::nullopt;
  }
  return TableRef{std::move(name), model};
}

bool CheckAllowed(routers::Context& ctx, bool allowed) {
  if (!allowed) jsonError(ctx, 403, "method_not_allowed");
  return allowed;
}

}  // namespace controllers

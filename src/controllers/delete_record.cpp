// DELETE /api/v1/:table/:id: removes the record whose key equals the id.

#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/row_change.h"
#include "controllers/table_lookup.h"

namespace controllers {

void DynamicController::Delete(routers::Context& ctx) {
  auto table = LookupTable(ctx);
  if (!table) return;
  const models::ModelConfig& model = *table->model;
  if (!CheckAllowed(ctx, model.AllowDelete)) return;
  std::string_view id = ctx.Param("id");
  if (id.empty()) {
    jsonError(ctx, 400, "id_required");
    return;
  }
  std::string sql = "DELETE FROM " + table->name + " WHERE " + model.PKColumn + " = ?";
  db::Value args[] = {std::string(id)};
  RunRowChange(ctx, std::move(sql), args, "delete_error", "deleted_success");
}

}  // namespace controllers

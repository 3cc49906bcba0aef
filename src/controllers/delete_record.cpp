// DELETE /api/v1/:table/:id: removes the record whose key equals the id.

#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/row_change.h"
#include "controllers/statements.h"
#include "controllers/table_lookup.h"

namespace controllers {

void DynamicController::Delete(Context& ctx) {
  auto table = LookupTable(ctx);
  if (!table) return;
  const models::ModelConfig& model = *table->model;
  if (!CheckAllowed(ctx, model.AllowDelete)) return;
  std::string_view id = ctx.Param("id");
  // The route also matches without an id. The test follows CheckAllowed, so a table closed to
  // deletion gives that refusal first.
  if (id.empty()) {
    jsonError(ctx, ApiError::kIdRequired);
    return;
  }
  // The id is bound as text whatever the key column's type, and stays out of the SQL string.
  db::Value args[] = {std::string(id)};
  RunRowChange(ctx, DeleteSQL(table->name, model.PKColumn), args, ApiError::kDeleteError,
               "deleted_success");
}

}  // namespace controllers

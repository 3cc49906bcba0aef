// GET /api/v1/:table/:id: the record whose key equals the id.

#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/query_language.h"
#include "controllers/record_sink.h"
#include "controllers/table_lookup.h"
#include "db/database.h"
#include "db/placeholders.h"

namespace controllers {

void DynamicController::GetOne(routers::Context& ctx) {
  auto table = LookupTable(ctx);
  if (!table) return;
  std::string_view id = ctx.Param("id");
  if (id.empty()) {
    jsonError(ctx, 400, "id_required");
    return;
  }
  const models::ModelConfig& model = *table->model;
  std::string sql =
      "SELECT " + selectCols(model) + " FROM " + table->name + " WHERE " + model.PKColumn + " = ?";
  db::Value args[] = {std::string(id)};

  std::string body;
  base::JsonWriter w = ReplyWriter(body);
  w.BeginObject();
  w.Key("data");
  // Every row with the key is read; the first one the database returns is sent.
  RecordSink sink(w, model.HiddenFields, 1);
  auto pool = db::GetPool();
  base::Error err = pool.ok()
                        ? pool.value()->Query(db::ReplacePlaceholders(std::move(sql)), args, sink)
                        : pool.error();
  if (err) {
    jsonError(ctx, 500, "fetch_error", &err);
    return;
  }
  if (sink.rows() == 0) {
    jsonError(ctx, 404, "record_not_found");
    return;
  }
  w.Key("success");
  w.Bool(true);
  w.EndObject();
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace controllers

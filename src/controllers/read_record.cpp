// GET /api/v1/:table/:id: the record whose key equals the id.

#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/record_sink.h"
#include "controllers/statements.h"
#include "controllers/table_lookup.h"

namespace controllers {

void DynamicController::GetOne(Context& ctx) {
  auto table = LookupTable(ctx);
  if (!table) return;
  std::string_view id = ctx.Param("id");
  if (id.empty()) {
    jsonError(ctx, ApiError::kIdRequired);
    return;
  }
  const models::ModelConfig& model = *table->model;
  db::Value args[] = {std::string(id)};

  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  w.Key("data");
  // Every row with the key is read; the first one the database returns is sent.
  RecordSink sink(w, model.HiddenFields, 1);
  if (auto err = ctx.services.pool->Query(ReadSQL(table->name, model), args, sink)) {
    jsonDatabaseError(ctx, ApiError::kFetchError, err);
    return;
  }
  if (sink.rows() == 0) {
    jsonError(ctx, ApiError::kRecordNotFound);
    return;
  }
  w.Key("success");
  w.Bool(true);
  w.EndObject();
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace controllers

/*
 * Runs one changing statement and turns its outcome into exactly one reply: a database error,
 * record not found, or success with the count.
 */
#include "controllers/row_change.h"

#include "controllers/base_controller.h"

namespace controllers {

void RunRowChange(Context& ctx, std::string_view sql, std::span<const db::Value> args,
                  ApiError error, std::string_view success_key) {
  // The result holds either an error or a value, so failure is ruled out before the row count is
  // read.
  auto done = ctx.services.pool->Exec(sql, args);
  if (!done.ok()) {
    jsonDatabaseError(ctx, error, done.error());
    return;
  }
  if (done.value().rows_affected == 0) {
    jsonError(ctx, ApiError::kRecordNotFound);
    return;
  }
  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  w.Key("message");
  w.String(ctx.services.catalogue.T(success_key));
  w.Key("rows_affected");
  w.Int(done.value().rows_affected);
  w.Key("success");
  w.Bool(true);
  w.EndObject();
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace controllers

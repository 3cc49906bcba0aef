#include "controllers/row_change.h"

#include "controllers/base_controller.h"
#include "db/database.h"
#include "db/placeholders.h"
#include "messages/catalogue.h"

namespace controllers {

void RunRowChange(routers::Context& ctx, std::string sql, std::span<const db::Value> args,
                  std::string_view error_key, std::string_view success_key) {
  auto pool = db::GetPool();
  auto done = pool.ok() ? pool.value()->Exec(db::ReplacePlaceholders(std::move(sql)), args)
                        : base::Result<db::ExecResult>(pool.error());
  if (!done.ok()) {
    jsonError(ctx, 500, error_key, &done.error());
    return;
  }
  if (done.value().rows_affected == 0) {
    jsonError(ctx, 404, "record_not_found");
    return;
  }
  std::string body;
  base::JsonWriter w = ReplyWriter(body);
  w.BeginObject();
  w.Key("message");
  w.String(messages::T(success_key));
  w.Key("rows_affected");
  w.Int(done.value().rows_affected);
  w.Key("success");
  w.Bool(true);
  w.EndObject();
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace controllers

#include "controllers/base_controller.h"

#include "base/log.h"
#include "messages/catalogue.h"

namespace controllers {

void jsonError(routers::Context& ctx, unsigned status, std::string_view key,
               const base::Error* err) {
  jsonErrorMsg(ctx, status, messages::T(key), err);
}

void jsonErrorMsg(routers::Context& ctx, unsigned status, std::string_view message,
                  const base::Error* err) {
  if (err != nullptr) {
    base::LogError("[API] %s: %v", message, *err);
  } else {
    base::LogWarning("[API] %s", message);
  }
  std::string body;
  base::JsonWriter w = ReplyWriter(body);
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.Key("success");
  w.Bool(false);
  w.EndObject();
  WriteReply(ctx, status, std::move(body));
}

void WriteReply(routers::Context& ctx, unsigned status, std::string body) {
  http::WriteJson(ctx.req, ctx.res, status, std::move(body));
}

}  // namespace controllers

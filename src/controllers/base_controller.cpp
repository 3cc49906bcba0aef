/*
 * Turns an ApiError into a log line and a JSON reply: the error table gives the status and
 * catalogue key, the catalogue gives the text, and one shared helper logs that text and sends it.
 * An underlying error reaches the log but not the client.
 */
#include "controllers/base_controller.h"

#include "base/log.h"

namespace controllers {
namespace {

void sendError(Context& ctx, unsigned status, std::string_view message, const base::Error* err) {
  if (err != nullptr) {
    base::LogError("[API] %s: %v", message, *err);
  } else {
    base::LogWarning("[API] %s", message);
  }
  WriteReply(ctx, status, http::ErrorJson(message, ctx.services.replies.indent));
}

}  // namespace

void jsonError(Context& ctx, ApiError error, const base::Error* err) {
  const ApiErrorInfo& info = Describe(error);
  sendError(ctx, info.status, ctx.services.catalogue.T(info.key), err);
}

void jsonDatabaseError(Context& ctx, ApiError error, const base::Error& err) {
  // The counters are indexed by the enum's value. An error outside IsDatabaseError is still logged
  // and answered, just not counted.
  if (IsDatabaseError(error)) ctx.services.counts.database_errors[static_cast<size_t>(error)].Add();
  jsonError(ctx, error, &err);
}

void jsonErrorMsg(Context& ctx, ApiError error, base::FormatArg arg) {
  const ApiErrorInfo& info = Describe(error);
  sendError(ctx, info.status, ctx.services.catalogue.Tf(info.key, arg), nullptr);
}

void WriteReply(Context& ctx, unsigned status, std::string body) {
  http::WriteJson(ctx.services.replies, ctx.req, ctx.res, status, std::move(body));
}

}  // namespace controllers

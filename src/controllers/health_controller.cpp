/*
 * Answers a health check by pinging the database through the pool and writing the result, the
 * app's name, the run mode and the local time as one JSON object.
 */
#include "controllers/health_controller.h"

#include <ctime>

#include "controllers/base_controller.h"
#include "db/record_text.h"

namespace controllers {
namespace {

// The local time now, RFC 3339 with whole seconds.
std::string localNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out;
  // struct tm counts years from 1900 and months from 0, so February 2024 is held as 124 and 1.
  // tm_gmtoff is in seconds east of UTC: 7200 for two hours ahead.
  db::AppendDateTime(out, {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                           tm.tm_sec, 0, static_cast<int>(tm.tm_gmtoff)});
  return out;
}

}  // namespace

void HealthGet(Context& ctx) {
  const Services& services = ctx.services;
  // Ping gives an error, which is false when all went well, hence the negation.
  bool up = !services.pool->Ping();
  const messages::Catalogue& text = services.catalogue;

  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  w.Key("app");
  w.String(services.api.app_name);
  w.Key("database");
  w.BeginObject();
  w.Key("message");
  w.String(text.T(up ? "health_db_ok" : "health_db_error"));
  w.Key("status");
  w.String(up ? "ok" : "error");
  w.EndObject();
  w.Key("message");
  w.String(text.T("health_ok"));
  w.Key("runmode");
  w.String(services.api.run_mode);
  w.Key("status");
  w.String(up ? "ok" : "degraded");
  w.Key("time");
  w.String(localNow());
  w.EndObject();
  WriteReply(ctx, up ? 200 : 503, std::move(body));
}

}  // namespace controllers

// The route table of the server and the filters around it.

#include <memory>

#include "app/config.h"
#include "base/log.h"
#include "controllers/dynamic_controller.h"
#include "controllers/health_controller.h"
#include "messages/catalogue.h"
#include "routers/cors_filter.h"
#include "routers/router.h"

namespace routers {
namespace {

std::unique_ptr<Router>& router() {
  // Null until RegisterRoutes stores the finished router.
  static std::unique_ptr<Router> r;
  return r;
}

RouterSettings readSettings() {
  const app::Config& config = app::Settings();
  RouterSettings s;
  s.copy_body = config.Bool("CopyRequestBody").value_or(false);
  // A missing, zero or negative MaxMemory keeps the default of RouterSettings.
  if (auto n = config.Int("MaxMemory"); n && *n > 0) s.max_body = static_cast<uint64_t>(*n);
  s.dev = config.RunMode() == "dev";
  return s;
}

}  // namespace

// RegisterRoutes must have run before the first call, as the pointer is dereferenced unchecked.
const Router& TheRouter() {
  return *router();
}

void RegisterRoutes() {
  auto r = std::make_unique<Router>(readSettings());
  base::LogInfo(messages::T("log_routes_init"));

  r->AddFilter("/", CorsFilter);

  // The empty operations make other methods on this path answer 405 instead of 404.
  r->Add("/health", HandlerOps{.Get = controllers::HealthGet, .Post = {}, .Put = {}, .Delete = {}});
  using controllers::DynamicController;
  r->Add("/api/v1/:table", HandlerOps{.Get = DynamicController::Get,
                                      .Post = DynamicController::Post,
                                      .Put = DynamicController::Put,
                                      .Delete = DynamicController::Delete});
  // These three list their method, so a POST to this pattern finds no route in the table.
  r->Add("/api/v1/:table/:id", Method::kGet, DynamicController::GetOne);
  r->Add("/api/v1/:table/:id", Method::kPut, DynamicController::Put);
  r->Add("/api/v1/:table/:id", Method::kDelete, DynamicController::Delete);
  // Stored last, so TheRouter never hands out a router with only some of its routes.
  router() = std::move(r);
}

}  // namespace routers

/*
 * Builds the router in one pass: the filters first, then the fixed routes, then the table routes,
 * whose ":table" and ":id" segments stand for any name. The handlers are static functions of the
 * controllers, so this function holds no state.
 */
#include "app/routes.h"

#include "base/log.h"
#include "controllers/auth_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/health_controller.h"
#include "controllers/openapi_controller.h"
#include "controllers/openapi_document.h"
#include "controllers/raw_controller.h"
#include "routers/cors_filter.h"
#include "routers/guard_filter.h"

namespace app {

std::unique_ptr<routers::Router> RegisterRoutes(routers::RouterSettings settings,
                                                const controllers::Services& services) {
  using routers::HandlerOps;
  using routers::Method;
  auto r = std::make_unique<routers::Router>(settings, services);
  base::LogInfo(services.catalogue.T("log_routes_init"));

  r->AddFilter("/", routers::CorsFilter);
  // Captured by reference, so the guard sees what start-up puts into `services` after the routes
  // are registered. A copy would miss it.
  r->AddFilter("/api/v1", [&services](http::Request& req, http::Response& res) {
    return routers::GuardFilter(services, req, res);
  });

  using controllers::AuthController;
  r->Add(routers::kLoginRoute, Method::kPost, AuthController::Login);
  r->Add(routers::kLoginSessionRoute, Method::kPost, AuthController::LoginSession);
  r->Add(routers::kLogoutRoute, Method::kPost, AuthController::Logout);
  r->Add("/api/v1/raw", Method::kGet, controllers::RawController::Get);
  // A fixed segment, like raw: it takes GET from a table of the same name.
  r->Add(controllers::kOpenApiPath, Method::kGet, controllers::OpenApiController::Get);
  // Outside "/api/v1", the pattern the guard is registered for.
  r->Add("/health", HandlerOps{.Get = controllers::HealthGet, .Post = {}, .Put = {}, .Delete = {}});
  using controllers::DynamicController;
  // PUT and DELETE use the same handlers with and without an id, so those must cope with its
  // absence.
  r->Add("/api/v1/:table", HandlerOps{.Get = DynamicController::Get,
                                      .Post = DynamicController::Post,
                                      .Put = DynamicController::Put,
                                      .Delete = DynamicController::Delete});
  r->Add("/api/v1/:table/:id", Method::kGet, DynamicController::GetOne);
  r->Add("/api/v1/:table/:id", Method::kPut, DynamicController::Put);
  r->Add("/api/v1/:table/:id", Method::kDelete, DynamicController::Delete);
  return r;
}

}  // namespace app

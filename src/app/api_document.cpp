#include "app/api_document.h"

#include "controllers/openapi_document.h"
#include "routers/path_clean.h"

namespace app {

std::string BuildApiDocument(const routers::Router& router, const controllers::Services& services) {
  // The document asks the router itself where a request goes, so that it names no
  // operation that a fixed route shadows.
  auto find = [&router](std::string_view method,
                        std::string_view path) -> std::optional<controllers::RouteHit> {
    std::optional<routers::Method> m = routers::ParseMethod(method);
    if (!m) return std::nullopt;
    const std::string cleaned = routers::CleanPath(path);
    std::optional<routers::RouteMatch> match = router.Find(*m, cleaned);
    if (!match) return std::nullopt;
    return controllers::RouteHit{std::string(match->pattern), std::string(match->Param("table"))};
  };
  return controllers::BuildOpenApiDocument(services, find);
}

}  // namespace app

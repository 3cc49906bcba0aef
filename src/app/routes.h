#pragma once
// The route table of the server and the filters around it.

#include <memory>

#include "controllers/services.h"
#include "routers/router.h"

namespace app {

// Builds the router with every route and filter, and writes the route-registration log
// line. `services` must outlive the router.
std::unique_ptr<routers::Router> RegisterRoutes(routers::RouterSettings settings,
                                                const controllers::Services& services);

}  // namespace app

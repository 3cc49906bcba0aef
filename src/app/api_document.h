#pragma once
// The OpenAPI document of the running configuration, made once at start-up.

#include <string>

#include "controllers/services.h"
#include "routers/router.h"

namespace app {

// The document for `services` (registry, settings, sessions and tokens in place), with the
// operations that `router`'s routes let requests reach. Main thread, before serving.
std::string BuildApiDocument(const routers::Router& router, const controllers::Services& services);

}  // namespace app

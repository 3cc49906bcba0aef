#pragma once

#include "controllers/context.h"

namespace controllers {

// GET /health: whether the server runs and the database answers a ping (200 or 503).
void HealthGet(Context& ctx);

}  // namespace controllers

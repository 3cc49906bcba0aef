#pragma once
// The first step of every resource handler: the published table named by the path.

#include <optional>
#include <string>

#include "models/model_config.h"
#include "routers/context.h"

namespace controllers {

struct TableRef {
  std::string name;                  // the path's table name in lower case, as SQL names it
  const models::ModelConfig* model;  // the registry's entry, read-only
};

// The table of the ":table" path parameter, looked up in lower case. When the registry has
// no such table, replies 404 with resource_not_found and answers nothing.
std::optional<TableRef> LookupTable(routers::Context& ctx);

// Replies 403 with method_not_allowed unless `allowed`; answers `allowed`.
bool CheckAllowed(routers::Context& ctx, bool allowed);

}  // namespace controllers

#pragma once
// The first step of every resource handler: the published table named by the path.

#include <optional>
#include <string>

#include "controllers/context.h"
#include "models/model_config.h"

namespace controllers {

struct TableRef {
  std::string name;                  // the path's table name in lower case, as SQL names it
  const models::ModelConfig* model;  // the registry's entry, read-only
};

// The table of the ":table" path parameter, looked up in lower case. When the registry has
// no such table, replies resource_not_found and answers nothing.
std::optional<TableRef> LookupTable(Context& ctx);

// Replies method_not_allowed unless `allowed`; answers `allowed`.
bool CheckAllowed(Context& ctx, bool allowed);

}  // namespace controllers

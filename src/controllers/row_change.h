#pragma once
// The common end of update and deletion: run one statement without a result set and
// answer with the number of rows it changed.

#include <span>
#include <string_view>

#include "db/value.h"
#include "routers/context.h"

namespace controllers {

// Runs `sql` (with "?" markers, rewritten here for the dialect) on the shared pool. A
// failure is answered 500 with `error_key`, no changed row 404 with record_not_found, and
// otherwise 200 with {"message": text of `success_key`, "rows_affected": n, "success": true}.
void RunRowChange(routers::Context& ctx, std::string sql, std::span<const db::Value> args,
                  std::string_view error_key, std::string_view success_key);

}  // namespace controllers

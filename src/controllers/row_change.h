#pragma once
// The common end of update and deletion: run one statement without a result set and
// answer with the number of rows it changed.

#include <span>
#include <string_view>

#include "controllers/api_error.h"
#include "controllers/context.h"
#include "db/value.h"

namespace controllers {

// Runs `sql` on the shared pool. A failure is answered with `error`, no changed row with
// record_not_found, and otherwise 200 with {"message": text of `success_key`,
// "rows_affected": n, "success": true}.
void RunRowChange(Context& ctx, std::string_view sql, std::span<const db::Value> args,
                  ApiError error, std::string_view success_key);

}  // namespace controllers

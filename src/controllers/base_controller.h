#pragma once
// What every handler of the resource and login endpoints shares: the error replies and
// the writer of a finished JSON body.

#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "http/json_reply.h"
#include "routers/context.h"

namespace controllers {

// Sends {"error": text of `key`, "success": false} with `status`. The key's text is used
// as looked up, without formatting. `err`, when given, goes to the log only.
void jsonError(routers::Context& ctx, unsigned status, std::string_view key,
               const base::Error* err = nullptr);

// The same with a finished message text.
void jsonErrorMsg(routers::Context& ctx, unsigned status, std::string_view message,
                  const base::Error* err = nullptr);

// Sends `body`, a finished JSON text, with `status`.
void WriteReply(routers::Context& ctx, unsigned status, std::string body);

// A writer for a reply body in the run mode's layout.
inline base::JsonWriter ReplyWriter(std::string& out) {
  return base::JsonWriter(out, http::IndentJson());
}

}  // namespace controllers

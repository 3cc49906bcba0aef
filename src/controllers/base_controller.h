#pragma once
// What every handler of the resource endpoints shares: the error replies and the writer of
// a finished JSON body.

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "controllers/api_error.h"
#include "controllers/context.h"

namespace controllers {

// Sends {"error": text, "success": false} with the status of `error`; the text is its
// key's, as looked up, without formatting. `err`, when given, goes to the log only (at
// error level; without it the line is a warning).
void jsonError(Context& ctx, ApiError error, const base::Error* err = nullptr);

// jsonError for `err`, an error of the database or of the pool (no connection to be had),
// counted among the database errors of the metrics.
void jsonDatabaseError(Context& ctx, ApiError error, const base::Error& err);

// The same with the key's text formatted with `arg`.
void jsonErrorMsg(Context& ctx, ApiError error, base::FormatArg arg);

// The names an error reply lists, joined by ", ". An empty name counts as one too.
class NameList {
 public:
  void Add(std::string_view name) {
    if (count_++ > 0) text_.append(", ");
    text_.append(name);
  }
  bool empty() const { return count_ == 0; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  size_t count_ = 0;
};

// Sends `body`, a finished JSON text, with `status`.
void WriteReply(Context& ctx, unsigned status, std::string body);

// A writer for a reply body in the run mode's layout. `out` gets room for a small reply
// at once, which a record or an error fits in, rather than growing to it step by step.
inline base::JsonWriter ReplyWriter(const Context& ctx, std::string& out) {
  out.reserve(512);
  return base::JsonWriter(out, ctx.services.replies.indent);
}

}  // namespace controllers

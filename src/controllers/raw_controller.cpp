#include "controllers/raw_controller.h"

#include "controllers/base_controller.h"
#include "controllers/raw_query.h"
#include "controllers/record_sink.h"

namespace controllers {
namespace {

const models::NameSet kNoHiddenColumns;

}  // namespace

void RawController::Get(Context& ctx) {
  const Services& services = ctx.services;
  if (!services.api.allow_raw_query) {
    jsonError(ctx, ApiError::kRawQueryDisabled);
    return;
  }
  CheckedRawQuery query = CheckRawQuery(ctx.req.query.First("q").value_or(""));
  if (query.check == RawQueryCheck::kRequired) {
    jsonError(ctx, ApiError::kRawQueryRequired);
    return;
  }
  if (query.check == RawQueryCheck::kOnlySelect) {
    jsonError(ctx, ApiError::kRawOnlySelect);
    return;
  }

  // "count" comes before "data" in the reply but is known only after the last row, so the
  // rows are written as the rest of the reply, from "data" on, and the opening with the
  // count is joined to it at the end. A failure half-way drops what was written.
  std::string rest;
  base::JsonWriter w = ReplyWriter(ctx, rest);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  RecordSink sink(w, kNoHiddenColumns);
  if (auto err = services.pool->QueryReadOnly(query.statement, sink)) {
    jsonDatabaseError(ctx, ApiError::kRawQueryError, err);
    return;
  }
  w.EndArray();
  w.Key("success");
  w.Bool(true);
  w.EndObject();

  std::string body;
  base::JsonWriter head = ReplyWriter(ctx, body);
  head.BeginObject();
  head.Key("count");
  head.Int(static_cast<int64_t>(sink.rows()));
  body.reserve(body.size() + rest.size());
  body.push_back(',');
  body.append(std::string_view(rest).substr(1));  // without its "{"
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace controllers

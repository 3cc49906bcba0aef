// GET /api/v1/:table: a page of records with the total count, or the distinct values of
// one column. Read the request, then in this order: filters, distinct values or count,
// sort, page.

#include <charconv>
#include <limits>

#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/listing_request.h"
#include "controllers/record_sink.h"
#include "controllers/statements.h"
#include "controllers/table_lookup.h"
#include "db/paging.h"
#include "db/records.h"

namespace controllers {
namespace {

// Writes the members that follow "data" in a page reply and closes the object.
void finishPage(base::JsonWriter& w, int64_t limit, int64_t page, int64_t total) {
  w.Key("limit");
  w.Int(limit);
  w.Key("page");
  w.Int(page);
  w.Key("success");
  w.Bool(true);
  w.Key("total_count");
  w.Int(total);
  w.Key("total_pages");
  w.Int(total / limit + (total % limit != 0 ? 1 : 0));
  w.EndObject();
}

// Keeps the non-empty values of the first column.
class DistinctValues final : public db::RowSink {
 public:
  void Columns(std::span<const std::string>) override {}
  void Row(std::span<const db::Cell> cells) override {
    if (!cells.empty() && !cells[0].null && !cells[0].text.empty()) {
      values.emplace_back(cells[0].text);
    }
  }
  std::vector<std::string> values;
};

void listDistinct(Context& ctx, const TableRef& table, const ListingRequest& request) {
  if (!request.distinct_valid) {
    jsonErrorMsg(ctx, ApiError::kInvalidFilterField, request.distinct_column);
    return;
  }
  const std::string& column = request.distinct_column;
  DistinctValues sink;
  if (auto err = ctx.services.pool->Query(DistinctSQL(table.name, column, request.where),
                                          request.where.args, sink)) {
    jsonDatabaseError(ctx, ApiError::kFetchError, err);
    return;
  }
  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  w.Key("count");
  w.Int(static_cast<int64_t>(sink.values.size()));
  w.Key("data");
  w.BeginArray();
  auto record = [&](std::string_view value) {
    w.BeginObject();
    w.Key(column);
    w.String(value);
    w.EndObject();
  };
  if (request.all) record("Toate");
  for (const auto& v : sink.values) record(v);
  w.EndArray();
  w.Key("success");
  w.Bool(true);
  w.EndObject();
  WriteReply(ctx, 200, std::move(body));
}

base::Result<int64_t> countRows(db::Connection& conn, const TableRef& table, const Where& where) {
  auto counted = db::QueryValue(conn, CountSQL(table.name, where), where.args);
  if (!counted.ok()) return counted.error();
  const std::string text = counted.value().value_or("0");
  int64_t total = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Error("cannot read the count " + text);
  }
  return total;
}

}  // namespace

void DynamicController::Get(Context& ctx) {
  auto table = LookupTable(ctx);
  if (!table) return;
  const models::ModelConfig& model = *table->model;
  const Services& services = ctx.services;
  ListingRequest request =
      ParseListingRequest(services.dialect, ctx.req.query, model, services.api.max_page_limit);
  if (request.bad_filter) {
    jsonErrorMsg(ctx, ApiError::kInvalidFilterField, *request.bad_filter);
    return;
  }
  if (request.distinct) {
    listDistinct(ctx, *table, request);
    return;
  }

  // The count and the page run on one borrowed connection: one wait for the pool, not two.
  auto lease = services.pool->Acquire();
  if (!lease.ok()) {
    jsonDatabaseError(ctx, ApiError::kCountError, lease.error());
    return;
  }
  db::Connection& conn = *lease.value();
  auto total = countRows(conn, *table, request.where);
  if (!total.ok()) {
    jsonDatabaseError(ctx, ApiError::kCountError, total.error());
    return;
  }

  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  if (total.value() == 0) {
    w.EndArray();
    finishPage(w, request.limit, request.page, 0);
    WriteReply(ctx, 200, std::move(body));
    return;
  }
  if (!request.sort_valid) {
    jsonErrorMsg(ctx, ApiError::kInvalidSortField, request.sort.column);
    return;
  }
  int64_t offset = db::PageOffset(request.limit, request.page);
  // A page so far out that its offset reaches the end of the 64-bit range holds no record.
  if (offset < std::numeric_limits<int64_t>::max()) {
    Statement page = PageStatement(services.dialect, table->name, model, std::move(request.where),
                                   request.sort, request.limit, offset);
    RecordSink sink(w, model.HiddenFields);
    if (auto err = conn.Query(page.sql, page.args, sink)) {
      jsonDatabaseError(ctx, ApiError::kFetchError, err);
      return;
    }
  }
  w.EndArray();
  finishPage(w, request.limit, request.page, total.value());
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace controllers

// GET /api/v1/:table: a page of records with the total count, or the distinct values of
// one column. Read the request, then in this order: filters, distinct values or count,
// sort, page.

#include <charconv>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/listing_request.h"
#include "controllers/record_sink.h"
#include "controllers/statements.h"
#include "controllers/table_lookup.h"
#include "db/paging.h"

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

// Reads the count: the first cell of the first row, NULL as 0.
class CountSink final : public db::RowSink {
 public:
  void Columns(std::span<const std::string>) override {}
  void Row(std::span<const db::Cell> cells) override {
    if (seen_ || cells.empty()) return;
    seen_ = true;
    if (cells[0].null) return;
    text_.assign(cells[0].text);
    int64_t total = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), total);
    if (ec == std::errc() && end == text_.data() + text_.size()) total_ = total;
  }

  // Known once the rows are in: the count, or why there is none.
  base::Result<int64_t> Total() const {
    if (!seen_) return base::Error("no rows in result set");
    if (text_.empty()) return int64_t{0};
    if (!total_) return base::Error("cannot read the count " + text_);
    return *total_;
  }
  // True unless the count has been read and is above zero.
  bool None() const { return total_.value_or(0) <= 0; }

 private:
  bool seen_ = false;
  std::string text_;  // empty for NULL
  std::optional<int64_t> total_;
};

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

  // The count and the page run on one borrowed connection: one wait for the pool, not two,
  // and one round trip where the database can take both statements at once.
  auto lease = services.pool->Acquire();
  if (!lease.ok()) {
    jsonDatabaseError(ctx, ApiError::kCountError, lease.error());
    return;
  }
  db::Connection& conn = *lease.value();
  const int64_t offset = db::PageOffset(request.limit, request.page);
  // A page so far out that its offset reaches the end of the 64-bit range holds no record.
  const bool paged = request.sort_valid && offset < std::numeric_limits<int64_t>::max();
  const std::string count_sql = CountSQL(table->name, request.where);
  std::span<const db::Value> count_args = request.where.args;
  Statement page;
  if (paged) {
    const size_t filter_args = request.where.args.size();
    page = PageStatement(services.dialect, table->name, model, std::move(request.where),
                         request.sort, request.limit, offset);
    // The page's arguments begin with the filters', which are all of the count's.
    count_args = std::span<const db::Value>(page.args).first(filter_args);
  }

  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  CountSink counted;
  RecordSink records(w, model.HiddenFields);
  db::PairErrors errors;
  if (paged) {
    errors = conn.QueryPair({count_sql, count_args, counted}, {page.sql, page.args, records},
                            [&counted] { return counted.None(); });
  } else {
    errors.first = conn.Query(count_sql, count_args, counted);
  }
  base::Result<int64_t> total =
      errors.first ? base::Result<int64_t>(errors.first) : counted.Total();
  if (!total.ok()) {
    jsonDatabaseError(ctx, ApiError::kCountError, total.error());
    return;
  }
  if (total.value() > 0) {
    if (!request.sort_valid) {
      jsonErrorMsg(ctx, ApiError::kInvalidSortField, request.sort.column);
      return;
    }
    if (errors.second) {
      jsonDatabaseError(ctx, ApiError::kFetchError, errors.second);
      return;
    }
  }
  w.EndArray();
  finishPage(w, request.limit, request.page, total.value());
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace controllers

// GET /api/v1/:table: a page of records with the total count, or the distinct values of
// one column.

#include <charconv>
#include <limits>

#include "app/config.h"
#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/query_language.h"
#include "controllers/record_sink.h"
#include "controllers/table_lookup.h"
#include "db/database.h"
#include "db/paging.h"
#include "db/placeholders.h"
#include "db/records.h"
#include "messages/catalogue.h"

namespace controllers {
namespace {

constexpr int64_t kDefaultLimit = 10;
constexpr int64_t kDefaultMaxLimit = 100;

// "limit" and "page": absent or empty gives `fallback`; a decimal integer beyond the 64-bit
// range gives the nearest bound; any other text gives 0.
int64_t pageParam(const http::QueryParams& query, std::string_view name, int64_t fallback) {
  auto text = query.First(name);
  if (!text || text->empty()) return fallback;
  std::string_view s = *text;
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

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

void listDistinct(routers::Context& ctx, db::Pool& pool, const TableRef& table,
                  const Where& where) {
  bool valid = false;
  std::string column = DistinctColumnOf(ctx.req.query, *table.model, valid);
  if (!valid) {
    jsonErrorMsg(ctx, 400, messages::Tf("invalid_filter_field", column));
    return;
  }
  std::string sql =
      "SELECT DISTINCT " + column + " FROM " + table.name + where.clause + " ORDER BY " + column;
  DistinctValues sink;
  if (auto err = pool.Query(db::ReplacePlaceholders(std::move(sql)), where.args, sink)) {
    jsonError(ctx, 500, "fetch_error", &err);
    return;
  }
  auto all = ctx.req.query.First("all");
  std::string body;
  base::JsonWriter w = ReplyWriter(body);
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
  if (all && !all->empty()) record("Toate");
  for (const auto& v : sink.values) record(v);
  w.EndArray();
  w.Key("success");
  w.Bool(true);
  w.EndObject();
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace

void DynamicController::Get(routers::Context& ctx) {
  auto table = LookupTable(ctx);
  if (!table) return;
  const models::ModelConfig& model = *table->model;
  if (auto bad = validateFilterField(ctx.req.query, model)) {
    jsonErrorMsg(ctx, 400, messages::Tf("invalid_filter_field", *bad));
    return;
  }
  Where where = buildWhere(ctx.req.query, model);
  auto pool = db::GetPool();
  if (!pool.ok()) {
    jsonError(ctx, 500, "fetch_error", &pool.error());
    return;
  }
  auto distinct = ctx.req.query.First("distinct");
  if (distinct && !distinct->empty()) {
    listDistinct(ctx, *pool.value(), *table, where);
    return;
  }

  auto counted = db::QueryValue(
      *pool.value(), db::ReplacePlaceholders("SELECT COUNT(*) FROM " + table->name + where.clause),
      where.args);
  int64_t total = 0;
  if (counted.ok()) {
    const std::string text = counted.value().value_or("0");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
    if (ec != std::errc() || end != text.data() + text.size()) {
      counted = base::Error("cannot read the count " + text);
    }
  }
  if (!counted.ok()) {
    jsonError(ctx, 500, "count_error", &counted.error());
    return;
  }

  int64_t limit = pageParam(ctx.req.query, "limit", kDefaultLimit);
  int64_t page = pageParam(ctx.req.query, "page", 1);
  static const int64_t max = app::Settings().Int("max_page_limit").value_or(kDefaultMaxLimit);
  if (limit > max) limit = max;
  if (page < 1) page = 1;
  if (limit < 1) limit = kDefaultLimit;

  std::string body;
  base::JsonWriter w = ReplyWriter(body);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  if (total == 0) {
    w.EndArray();
    finishPage(w, limit, page, 0);
    WriteReply(ctx, 200, std::move(body));
    return;
  }

  bool sort_valid = false;
  Sort sort = SortOf(ctx.req.query, model, sort_valid);
  if (!sort_valid) {
    jsonErrorMsg(ctx, 400, messages::Tf("invalid_sort_field", sort.column));
    return;
  }
  int64_t offset = db::PageOffset(limit, page);
  // A page so far out that its offset reaches the end of the 64-bit range holds no record.
  if (offset < std::numeric_limits<int64_t>::max()) {
    db::PageClause paging = db::PaginateSQL(limit, offset);
    std::string sql = "SELECT " + selectCols(model) + " FROM " + table->name + where.clause +
                      " ORDER BY " + sort.column + " " + std::string(sort.direction);
    sql.append(paging.sql);
    where.args.emplace_back(paging.args[0]);
    where.args.emplace_back(paging.args[1]);
    RecordSink sink(w, model.HiddenFields);
    if (auto err = pool.value()->Query(db::ReplacePlaceholders(std::move(sql)), where.args, sink)) {
      jsonError(ctx, 500, "fetch_error", &err);
      return;
    }
  }
  w.EndArray();
  finishPage(w, limit, page, total);
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace controllers

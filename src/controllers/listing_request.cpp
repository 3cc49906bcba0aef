/*
 * Reads the query string into a ListingRequest in one pass; the helpers for filters, distinct and
 * sort leave their verdict in a field or flag instead of stopping the parse.
 */
#include "controllers/listing_request.h"

#include "base/text.h"

namespace controllers {
namespace {

constexpr int64_t kDefaultLimit = 10;

}  // namespace

int64_t PageParam(const http::QueryParams& query, std::string_view name, int64_t fallback) {
  auto text = query.First(name);
  if (!text || text->empty()) return fallback;
  return base::ParseClampedInt(*text).value_or(0);
}

ListingRequest ParseListingRequest(db::Dialect dialect, const http::QueryParams& query,
                                   const models::ModelConfig& model, int64_t max_page_limit) {
  ListingRequest r;
  r.bad_filter = validateFilterField(query, model);
  r.where = buildWhere(dialect, query, model);

  auto distinct = query.First("distinct");
  r.distinct = distinct && !distinct->empty();
  if (r.distinct) r.distinct_column = DistinctColumnOf(query, model, r.distinct_valid);
  auto all = query.First("all");
  r.all = all && !all->empty();

  r.limit = PageParam(query, "limit", kDefaultLimit);
  r.page = PageParam(query, "page", 1);
  // The cap is applied before the lower bounds, so with max_page_limit 0 a limit of 5 drops to 0
  // and then becomes 10, above the cap.
  if (r.limit > max_page_limit) r.limit = max_page_limit;
  if (r.page < 1) r.page = 1;
  if (r.limit < 1) r.limit = kDefaultLimit;

  r.sort = SortOf(query, model, r.sort_valid);
  return r;
}

}  // namespace controllers

#include "controllers/listing_request.h"

#include <charconv>
#include <limits>

namespace controllers {
namespace {

constexpr int64_t kDefaultLimit = 10;

}  // namespace

int64_t PageParam(const http::QueryParams& query, std::string_view name, int64_t fallback) {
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
  if (r.limit > max_page_limit) r.limit = max_page_limit;
  if (r.page < 1) r.page = 1;
  if (r.limit < 1) r.limit = kDefaultLimit;

  r.sort = SortOf(query, model, r.sort_valid);
  return r;
}

}  // namespace controllers

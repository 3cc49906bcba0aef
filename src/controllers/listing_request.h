#pragma once
// A listing's query string read into a plain value, before anything runs. Reading never
// fails: what is wrong is recorded, and the listing reports it at its own point in the
// order of checks.

#include <cstdint>
#include <optional>
#include <string>

#include "controllers/query_language.h"
#include "db/dialect.h"
#include "http/query_string.h"
#include "models/model_config.h"

namespace controllers {

struct ListingRequest {
  std::optional<std::string> bad_filter;  // the first parameter that names no filter
  Where where;

  bool distinct = false;        // a non-empty "distinct" was given
  std::string distinct_column;  // its value in lower case
  bool distinct_valid = false;  // a visible column
  bool all = false;             // a non-empty "all": "Toate" leads the distinct values

  int64_t limit = 0;  // 1 to the largest page
  int64_t page = 0;   // 1 or more
  Sort sort;
  bool sort_valid = false;
};

// "limit" and "page": absent or empty gives `fallback`; a decimal integer beyond the 64-bit
// range gives the nearest bound; any other text gives 0.
int64_t PageParam(const http::QueryParams& query, std::string_view name, int64_t fallback);

// Reads the listing parameters. "limit" defaults to 10 and is cut to `max_page_limit`; a
// limit below 1 after that becomes 10 and a page below 1 becomes 1.
ListingRequest ParseListingRequest(db::Dialect dialect, const http::QueryParams& query,
                                   const models::ModelConfig& model, int64_t max_page_limit);

}  // namespace controllers

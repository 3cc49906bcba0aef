// The filter language of listings: a query string read against one table's definition.
// The first byte chooses the dialect; the rest is the query string.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controllers/listing_request.h"
#include "controllers/query_language.h"

namespace {

models::ModelConfig makeModel() {
  models::ModelConfig m;
  // "a" and "a__b" make the longest-column rule matter; "parola" is secret, "note" hidden.
  m.Columns = {"id_", "name", "price", "a", "a__b", "note", "parola", "name"};
  m.AllowedFields = {"id_", "name", "price", "a", "a__b", "note", "parola"};
  m.HiddenFields = {"note"};
  m.SecretFields = {"parola"};
  m.PKColumn = "id_";
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const models::ModelConfig model = makeModel();
  if (size < 1) return 0;
  const auto dialect = static_cast<db::Dialect>(data[0] % 5);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const http::QueryParams query = http::QueryParams::Parse(text);

  constexpr int64_t kMaxLimit = 1000;
  controllers::ListingRequest r =
      controllers::ParseListingRequest(dialect, query, model, kMaxLimit);
  // The clause binds every value it compares with: one argument per marker.
  if (std::count(r.where.clause.begin(), r.where.clause.end(), '?') !=
      static_cast<std::ptrdiff_t>(r.where.args.size())) {
    __builtin_trap();
  }
  if (r.limit < 1 || r.limit > kMaxLimit || r.page < 1) __builtin_trap();
  if (r.sort.direction != "ASC" && r.sort.direction != "DESC") __builtin_trap();
  if (r.sort_valid && !model.AllowedFields.contains(r.sort.column)) __builtin_trap();

  for (const http::QueryParam p : query) {
    if (auto key = controllers::parseFilterKey(p.name, model)) {
      if (!model.AllowedFields.contains(key->column)) __builtin_trap();
      if (model.SecretFields.contains(key->column)) __builtin_trap();
    }
  }
  (void)controllers::selectCols(model);
  return 0;
}

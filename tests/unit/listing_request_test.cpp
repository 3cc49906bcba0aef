// A listing's query string read into a ListingRequest, and the statements of the single
// record handlers.

#include "controllers/listing_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "controllers/statements.h"

namespace {

using controllers::ListingRequest;
using controllers::ParseListingRequest;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The key, two visible columns and one that is hidden yet still allowed, so a case can tell a
// check for being a column from a check for being visible: "secret" passes as a sort column and
// fails as a distinct one.
models::ModelConfig products() {
  models::ModelConfig m;
  m.Columns = {"id", "name", "price", "secret"};
  m.AllowedFields = {"id", "name", "price", "secret"};
  m.HiddenFields = {"secret"};
  m.PKColumn = "id";
  return m;
}

// The fields are compared one by one to show that a refused part leaves the others alone:
// "sortby=colour" clears sort_valid, while limit, page and direction keep their defaults.
TEST(ListingRequest, Cases) {
  struct Case {
    const char* query;
    std::optional<std::string> bad_filter;
    const char* where;
    bool distinct;
    const char* distinct_column;
    bool distinct_valid;
    bool all;
    int64_t limit, page;
    // The requested name is kept even when it is refused: "colour" comes back here with sort_valid
    // false, so the column alone does not show that it may be used.
    const char* sort_column;
    const char* direction;
    bool sort_valid;
  } cases[] = {
      // Defaults: ten rows, page one, by key ascending.
      {"", {}, "", false, "", false, false, 10, 1, "id", "ASC", true},
      {"name__icontains=la&price__gte=3&limit=20&page=3&sortby=price&order=DESC",
       {},
       " WHERE name LIKE ? AND price >= ?",
       false,
       "",
       false,
       false,
       20,
       3,
       "price",
       "DESC",
       true},
      // The first name that is no filter is kept; the rest is still read.
      {"colour=red&size=2&limit=5", "colour", "", false, "", false, false, 5, 1, "id", "ASC", true},
      {"limit=1000", {}, "", false, "", false, false, 100, 1, "id", "ASC", true},
      {"limit=0&page=0", {}, "", false, "", false, false, 10, 1, "id", "ASC", true},
      {"limit=-4&page=-2", {}, "", false, "", false, false, 10, 1, "id", "ASC", true},
      {"limit=abc&page=x1", {}, "", false, "", false, false, 10, 1, "id", "ASC", true},
      {"page=99999999999999999999", {}, "", false, "", false, false, 10, kMax, "id", "ASC", true},
      {"limit=&page=", {}, "", false, "", false, false, 10, 1, "id", "ASC", true},
      // Sort columns must be columns; hidden ones count, visibility is not asked.
      {"sortby=colour", {}, "", false, "", false, false, 10, 1, "colour", "ASC", false},
      {"sortby=secret&order=up", {}, "", false, "", false, false, 10, 1, "secret", "ASC", true},
      // Distinct values: lower-cased, visible columns only, "all" when non-empty.
      {"distinct=NAME&all=1", {}, "", true, "name", true, true, 10, 1, "id", "ASC", true},
      {"distinct=secret", {}, "", true, "secret", false, false, 10, 1, "id", "ASC", true},
      {"distinct=&all=", {}, "", false, "", false, false, 10, 1, "id", "ASC", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The 100 is the largest limit granted, so "limit=1000" comes back as 100. Zero, negative and
    // unreadable limits give the default of ten instead.
    const ListingRequest r = ParseListingRequest(
        db::Dialect::kMySQL, http::QueryParams::Parse(c.query), products(), 100);
    EXPECT_EQ(r.bad_filter, c.bad_filter);
    EXPECT_EQ(r.where.clause, c.where);
    EXPECT_EQ(r.distinct, c.distinct);
    EXPECT_EQ(r.distinct_column, c.distinct_column);
    EXPECT_EQ(r.distinct_valid, c.distinct_valid);
    EXPECT_EQ(r.all, c.all);
    EXPECT_EQ(r.limit, c.limit);
    EXPECT_EQ(r.page, c.page);
    EXPECT_EQ(r.sort.column, c.sort_column);
    EXPECT_EQ(r.sort.direction, c.direction);
    EXPECT_EQ(r.sort_valid, c.sort_valid);
  }
}

// A missing or empty parameter gives the fallback, here 7, but text that is no whole number gives
// 0. Numbers outside int64_t stop at the nearer limit: one past kMax reads as kMax, one below kMin
// as kMin. A "+" in a query string decodes to a blank, so "n=+-4" arrives as " -4" and gives 0,
// just as "n= 4" does.
TEST(ListingRequest, PageParameterBounds) {
  struct {
    const char* query;
    int64_t want;
  } cases[] = {
      {"", 7},
      {"n=", 7},
      {"n=42", 42},
      {"n=%2B42", 42},  // "+" alone decodes to a blank
      {"n=-42", -42},
      {"n=9223372036854775807", kMax},
      {"n=9223372036854775808", kMax},
      {"n=-9223372036854775808", kMin},
      {"n=-9223372036854775809", kMin},
      {"n=4x", 0},
      {"n=+-4", 0},
      {"n= 4", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controllers::PageParam(http::QueryParams::Parse(c.query), "n", 7), c.want) << c.query;
  }
}

// ReadSQL names its columns one by one, which keeps the hidden "secret" out of the row.
TEST(RecordStatements, Texts) {
  const models::ModelConfig model = products();
  EXPECT_EQ(controllers::ReadSQL("products", model),
            "SELECT id, name, price FROM products WHERE id = ?");
  const std::string_view one[] = {"price"};
  const std::string_view two[] = {"price", "name"};
  EXPECT_EQ(controllers::UpdateSQL("products", one, "id"),
            "UPDATE products SET price = ? WHERE id = ?");
  // SET follows the order of the given columns and the key's marker is last, so the arguments must
  // be bound as price, name, id.
  EXPECT_EQ(controllers::UpdateSQL("products", two, "id"),
            "UPDATE products SET price = ?, name = ? WHERE id = ?");
  EXPECT_EQ(controllers::DeleteSQL("products", "id"), "DELETE FROM products WHERE id = ?");
  // The clause brings its own leading blank and WHERE, and goes straight after the table name.
  EXPECT_EQ(controllers::DistinctSQL("products", "name", {" WHERE price > ?", {}}),
            "SELECT DISTINCT name FROM products WHERE price > ? ORDER BY name");
}

}  // namespace

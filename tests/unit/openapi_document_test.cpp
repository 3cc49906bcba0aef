// The OpenAPI document for table definitions whose names meet the edges of the query
// language and of routing, built as start-up builds it: from Services and the real route
// table.

#include "controllers/openapi_document.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app/api_document.h"
#include "app/routes.h"
#include "base/json_parse.h"

namespace {

namespace json = boost::json;

class OpenApiDocumentTest : public ::testing::Test {
 protected:
  // The document of `tables` (table definitions text) with the settings in services_.
  json::object build(std::string_view tables) {
    auto parsed = models::ParseTables(tables, "tables.json");
    EXPECT_TRUE(parsed.ok()) << parsed.error().detail();
    services_.registry = models::Registry(std::move(parsed).value());
    auto router = app::RegisterRoutes(routers::RouterSettings{}, services_);
    text_ = app::BuildApiDocument(*router, services_);
    auto doc = base::ParseJson(text_);
    EXPECT_TRUE(doc.ok()) << doc.error().detail();
    return doc.ok() ? doc.value().as_object() : json::object();
  }

  static std::vector<std::string> params(const json::object& doc, std::string_view path) {
    std::vector<std::string> names;
    for (const auto& p : doc.at("paths").at(path).at("get").at("parameters").as_array()) {
      names.emplace_back(p.at("name").as_string());
    }
    return names;
  }

  controllers::Services services_;
  std::string text_;
};

TEST_F(OpenApiDocumentTest, FilterNamesAreThoseTheListingReadsThatWay) {
  // "a__gt" is a column of its own, so the name filters on it, not on "a" with "gt"; "limit"
  // is the page size, never a filter; "Mixed" filters but cannot be a distinct column.
  json::object doc = build(R"({"t": {"columns": ["a", "a__gt", "limit", "Mixed", "a"]}})");
  std::vector<std::string> names = params(doc, "/api/v1/t");
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size()) << "a parameter is listed twice";
  EXPECT_EQ(std::count(names.begin(), names.end(), "a__gt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "limit"), 1);
  for (const char* name : {"a__gte", "a__gt__lt", "limit__gt", "Mixed", "Mixed__isnull"}) {
    EXPECT_TRUE(unique.contains(name)) << name;
  }
  // 6 reserved, 14 per column, less "limit" itself and "a"'s own "a__gt".
  EXPECT_EQ(names.size(), 6u + 4u * 14u - 2u);

  for (const auto& p : doc.at("paths").at("/api/v1/t").at("get").at("parameters").as_array()) {
    if (p.at("name") != "distinct") continue;
    EXPECT_EQ(p.at("schema").at("enum"), (json::array{"a", "a__gt", "limit"}));
  }
}

TEST_F(OpenApiDocumentTest, PageSizeFollowsTheLargestPage) {
  struct Case {
    int64_t max_page_limit;
    int64_t default_limit;
    std::optional<int64_t> maximum;
  };
  for (const Case& c : {Case{100, 10, 100}, Case{5, 5, 5}, Case{0, 10, std::nullopt}}) {
    SCOPED_TRACE(c.max_page_limit);
    services_.api.max_page_limit = c.max_page_limit;
    json::object doc = build(R"({"t": {"columns": ["a"]}})");
    const json::object& limit =
        doc.at("paths").at("/api/v1/t").at("get").at("parameters").at(0).at("schema").as_object();
    EXPECT_EQ(limit.at("default"), c.default_limit);
    if (c.maximum) {
      EXPECT_EQ(limit.at("maximum"), *c.maximum);
    } else {
      EXPECT_FALSE(limit.contains("maximum"));
    }
  }
}

TEST_F(OpenApiDocumentTest, PathsAreThoseRequestsReach) {
  json::object doc = build(R"({"my table": {"columns": ["a"]}, "a/b": {"columns": ["a"]},
                               "Up": {"columns": ["a"]}, "raw.json": {"columns": ["a"]}})");
  std::set<std::string> paths;
  for (const auto& member : doc.at("paths").as_object()) paths.insert(member.key());
  EXPECT_TRUE(paths.contains("/api/v1/my%20table"));
  EXPECT_TRUE(paths.contains("/api/v1/my%20table/{id}"));
  // GET /api/v1/raw.json is the raw query's fixed route with a suffix: the table's listing is
  // out of reach, its single read is not.
  EXPECT_FALSE(paths.contains("/api/v1/raw.json"));
  EXPECT_TRUE(paths.contains("/api/v1/raw.json/{id}"));
  for (const auto& path : paths) {
    EXPECT_EQ(path.find("a%2Fb"), std::string::npos) << path;
    EXPECT_EQ(path.find("Up"), std::string::npos) << path;
  }
}

TEST_F(OpenApiDocumentTest, HiddenKeyColumnIsNeverNamed) {
  json::object doc = build(R"({"t": {"pk": "code_secret", "columns": ["code_secret", "a"],
                                     "hidden": ["code_secret"], "allow_post": 1}})");
  EXPECT_EQ(text_.find("code_secret"), std::string::npos);
  // The new key still stands in the creation reply, under a name the document leaves open.
  const json::object& created = doc.at("paths")
                                    .at("/api/v1/t")
                                    .at("post")
                                    .at("responses")
                                    .at("201")
                                    .at("content")
                                    .at("application/json")
                                    .at("schema")
                                    .as_object();
  EXPECT_TRUE(created.at("additionalProperties").is_object());
}

}  // namespace

/*
 * Checks how a JSON document of tables becomes model settings: column lists, field sets, primary
 * key and permission flags. Most tests parse text in memory and inspect the resulting map or the
 * error; the last goes through a real file and looks tables up in the loaded registry.
 */
#include "models/registry.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using models::ParseTables;

// A parse error is recorded as a failure and yields an empty map, so the calling test carries on
// to its own checks.
models::RegistryMap parse(std::string_view json) {
  auto r = ParseTables(json, "tables.json");
  EXPECT_TRUE(r.ok()) << r.error().detail();
  return r.ok() ? std::move(r).value() : models::RegistryMap();
}

TEST(Registry, BuildsModelConfig) {
  auto tables = parse(R"({
    "utilizatori": {"columns": ["nume", "email", "telefon", "parola", "email"],
                    "hidden": ["parola", "salt"], "allow_post": 1},
    "products": {"PK": "id", "Columns": ["name"], "locked": ["created_at"],
                 "allow_put": 1, "allow_delete": 2, "comment": "ignored"}
  })");
  ASSERT_EQ(tables.size(), 2u);
  const auto& users = tables.at("utilizatori");
  EXPECT_EQ(users.Columns,
            (std::vector<std::string>{"nume", "email", "telefon", "parola", "email"}));
  // Columns keeps order and repeats, while AllowedFields is a set: the second email collapses,
  // leaving four. The hidden parola still counts among them.
  EXPECT_EQ(users.AllowedFields.size(), 4u);
  EXPECT_TRUE(users.HiddenFields.contains("salt"));  // hidden need not be a column
  EXPECT_FALSE(users.AllowedFields.contains("salt"));
  EXPECT_EQ(users.PKColumn, "id_");
  EXPECT_TRUE(users.AllowPost);
  EXPECT_FALSE(users.AllowPut);
  EXPECT_FALSE(users.AllowDelete);

  const auto& products = tables.at("products");
  EXPECT_EQ(products.PKColumn, "id");
  EXPECT_EQ(products.Columns, std::vector<std::string>{"name"});
  EXPECT_TRUE(products.LockedFields.contains("created_at"));
  EXPECT_TRUE(products.AllowPut);
  EXPECT_FALSE(products.AllowDelete);  // only 1 allows
}

TEST(Registry, EdgeDocuments) {
  EXPECT_TRUE(parse("null").empty());
  EXPECT_TRUE(parse("{}").empty());

  auto dup = parse(R"({"t": {"pk": "a"}, "t": {"pk": "b"}})");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup.at("t").PKColumn, "b");

  // A null counts as an absent setting, for a whole table as for a single key.
  auto nulls = parse(R"({"t": null, "u": {"pk": null, "columns": null, "allow_post": null}})");
  EXPECT_EQ(nulls.at("t").PKColumn, "id_");
  EXPECT_TRUE(nulls.at("u").Columns.empty());

  // Table names keep their case, although setting names match in any case. An empty pk falls back
  // to the default.
  auto caps = parse(R"({"Products": {"pk": ""}})");
  EXPECT_TRUE(caps.contains("Products"));
  EXPECT_EQ(caps.at("Products").PKColumn, "id_");
}

TEST(Registry, TypeErrorsNameTheFile) {
  // Flags must be written as integers: 1.0 and 1e0 are refused though they equal 1, and
  // 9223372036854775808 is one above the signed 64-bit maximum.
  for (const char* bad :
       {R"({"t": {"allow_post": true}})", R"({"t": {"allow_post": "1"}})",
        R"({"t": {"allow_post": 1.0}})", R"({"t": {"allow_post": 1e0}})",
        R"({"t": {"columns": "a"}})", R"({"t": {"columns": [1]}})", R"({"t": {"pk": 5}})",
        R"({"t": []})", R"([])", R"({"t": {)", R"({"t": {"allow_put": 9223372036854775808}})"}) {
    auto r = ParseTables(bad, "conf/tables.json");
    ASSERT_FALSE(r.ok()) << bad;
    // rfind from position 0 returns 0 only when the message starts with this prefix; the parser's
    // reason after it is left open.
    EXPECT_EQ(r.error().detail().rfind("format JSON invalid in 'conf/tables.json': ", 0), 0u)
        << r.error().detail();
  }
}

TEST(Registry, LoadFromFile) {
  testing_support::TempDir dir;
  auto missing = models::LoadTablesFromFile((dir.path() / "none.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().detail().rfind(
          "nu pot citi fisierul de tabele '" + (dir.path() / "none.json").string() + "': ", 0),
      0u);

  auto path = dir.Write("tables.json", R"({"registry_test_table": {"allow_delete": 1}})");
  auto loaded = models::LoadTablesFromFile(path.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().detail();
  const models::Registry& registry = loaded.value();
  EXPECT_EQ(registry.size(), 1u);
  // Stops the test on a null pointer, which the next line would dereference.
  ASSERT_NE(registry.Find("registry_test_table"), nullptr);
  EXPECT_TRUE(registry.Find("registry_test_table")->AllowDelete);
  EXPECT_EQ(registry.Find("REGISTRY_TEST_TABLE"), nullptr);
}

}  // namespace

/*
 * Checks the message catalogue from its tables of texts to lookup and formatting. The tables come
 * from BuiltinTexts, or from JSON that the fixture writes to a temporary file and reads back with
 * loadFromFile. A Catalogue built from them and a language code then answers T and Tf. Where the
 * code has no table the RO one is used, and a key that has no text comes back as itself.
 */
#include "messages/catalogue.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using messages::BuiltinTexts;
using testing_support::TempDir;

class Catalogue : public ::testing::Test {
 protected:
  // A failed load is recorded and gives empty Texts, so the test goes on without reading an absent
  // value. Calls within one test write the same messages.json, so each load sees just its own
  // JSON.
  messages::Texts load(std::string_view json) {
    auto c = messages::loadFromFile(dir_.Write("messages.json", json).string());
    EXPECT_TRUE(c.ok()) << c.error().detail();
    return c.ok() ? std::move(c).value() : messages::Texts();
  }

  TempDir dir_;
};

// Equal sizes make the one-way loop enough: if all 46 RO keys are among the 46 EN keys, EN has no
// key of its own. Adding or removing a built-in text means changing both counts.
TEST_F(Catalogue, BuiltinHasEveryKeyInBothLanguages) {
  const auto& builtin = BuiltinTexts();
  ASSERT_EQ(builtin.size(), 2u);
  EXPECT_EQ(builtin.at("RO").size(), 46u);
  EXPECT_EQ(builtin.at("EN").size(), 46u);
  for (const auto& [key, text] : builtin.at("RO"))
    EXPECT_TRUE(builtin.at("EN").contains(key)) << key;
}

// T does no formatting, so the %d marks of log_pool_configured come back untouched.
TEST_F(Catalogue, LookupWithBuiltinTables) {
  struct {
    const char* lang;
    const char* key;
    const char* want;
  } cases[] = {
      {"EN", "record_not_found", "Record not found"},
      {"RO", "record_not_found", "Inregistrarea nu a fost gasita"},
      {"en", "record_not_found", "Inregistrarea nu a fost gasita"},  // exact match only
      {"DE", "health_ok", "Server functional"},
      {"EN", "log_pool_configured",
       "Connection pool configured: max_open=%d, max_idle=%d, lifetime=%d min"},
      {"EN", "too_many_attempts", "too_many_attempts"},
      {"RO", "locked_fields", "locked_fields"},
  };
  for (const auto& c : cases) {
    messages::Catalogue catalogue(BuiltinTexts(), c.lang);
    EXPECT_EQ(catalogue.T(c.key), c.want) << c.lang << " " << c.key;
  }
}

TEST_F(Catalogue, Formatting) {
  messages::Catalogue en(BuiltinTexts(), "EN");
  EXPECT_EQ(en.Tf("invalid_filter_field", "colour"), "Invalid filter field: colour");
  EXPECT_EQ(en.Tf("log_pool_configured", 25, 5, 5),
            "Connection pool configured: max_open=25, max_idle=5, lifetime=5 min");
  EXPECT_EQ(en.Tf("log_tables_loaded", "conf/tables.json", 3),
            "Tables loaded from 'conf/tables.json': 3 tables.");
  // With no text for the key, the key itself serves as the format; it has no placeholder, so 42
  // leaves no trace.
  EXPECT_EQ(en.Tf("too_many_attempts", 42), "too_many_attempts");
  EXPECT_EQ(en.Tf("log_pool_configured"),
            en.T("log_pool_configured"));  // no arguments: unformatted
  EXPECT_EQ(en.Tf("log_db_critical", base::Error("connection refused")),
            "Critical error connecting to PostgreSQL: connection refused");
}

TEST_F(Catalogue, MessagesFileReplacesWholeCatalogue) {
  messages::Catalogue c(load(R"({"EN": {"record_not_found": "Gone", "empty": ""}})"), "EN");
  EXPECT_EQ(c.T("record_not_found"), "Gone");
  EXPECT_EQ(c.T("empty"), "");                     // found, even though empty
  EXPECT_EQ(c.T("invalid_json"), "invalid_json");  // no RO table to fall back to

  c = messages::Catalogue(load(R"({"RO": {"health_ok": "Merge"}, "XX": {"a": "b"}})"), "EN");
  EXPECT_EQ(c.T("health_ok"), "Merge");  // EN missing: falls to RO
  EXPECT_EQ(c.T("record_not_found"), "record_not_found");

  c = messages::Catalogue(load(R"({"EN": {"a": "first"}, "EN": {"b": "second"}})"), "EN");
  EXPECT_EQ(c.T("a"), "a");  // the later member replaced the table
  EXPECT_EQ(c.T("b"), "second");

  // A JSON null loads without error as a catalogue with no tables, unlike the array in LoadErrors.
  c = messages::Catalogue(load("null"), "RO");
  EXPECT_EQ(c.T("health_ok"), "health_ok");
}

TEST_F(Catalogue, LoadErrors) {
  auto missing = messages::loadFromFile((dir_.path() / "absent.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().detail().find("absent.json"), std::string::npos);

  for (const char* bad : {R"({"EN": )", R"({"EN": {"a": 1}})", R"({"EN": ["a"]})", R"(["x"])",
                          R"({"EN": {}} trailing)"}) {
    std::string path = dir_.Write("bad.json", bad).string();
    auto c = messages::loadFromFile(path);
    ASSERT_FALSE(c.ok()) << bad;
    // rfind from position 0 can match just at the start, so this tests a prefix and leaves the
    // parser's own wording after the colon open.
    EXPECT_EQ(c.error().detail().rfind("format JSON invalid in '" + path + "': ", 0), 0u)
        << c.error().detail();
  }
}

}  // namespace

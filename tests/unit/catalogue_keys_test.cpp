// Every catalogue key the server uses has a text in both built-in languages, unless it is
// one of the keys the built-in catalogue leaves to a messages file on purpose.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "controllers/api_error.h"
#include "messages/catalogue.h"

namespace {

// Replies carry these keys themselves unless a messages file gives them a text.
const std::set<std::string> kLeftWithoutText = {"method_not_allowed", "locked_fields",
                                                "too_many_attempts", "raw_query_disabled"};

// The keys named as literals in lookups (T, Tf) and in the success keys handed to
// RunRowChange, across the server's sources.
std::set<std::string> keysInSources() {
  const std::filesystem::path src =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "src";
  const std::regex call(R"((?:\bTf?|RunRowChange)\(([^;]*))");
  const std::regex literal(R"("([a-z]+(?:_[a-z]+)+)\")");
  std::set<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "messages") continue;
    std::ifstream in(entry.path());
    std::string text(std::istreambuf_iterator<char>(in), {});
    for (std::sregex_iterator c(text.begin(), text.end(), call), end; c != end; ++c) {
      const std::string args = (*c)[1];
      for (std::sregex_iterator l(args.begin(), args.end(), literal); l != end; ++l) {
        keys.insert((*l)[1]);
      }
    }
  }
  return keys;
}

TEST(CatalogueKeys, EveryKeyInUseHasBothTextsOrIsLeftWithoutOnPurpose) {
  std::set<std::string> keys = keysInSources();
  ASSERT_GT(keys.size(), 15u) << "the source scan found too few keys to be working";
  for (const auto& info : controllers::kApiErrors) keys.insert(std::string(info.key));

  const messages::Texts& builtin = messages::BuiltinTexts();
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const bool ro = builtin.at("RO").contains(key);
    const bool en = builtin.at("EN").contains(key);
    if (kLeftWithoutText.contains(key)) {
      EXPECT_FALSE(ro || en) << "has a built-in text; take it off the list";
    } else {
      EXPECT_TRUE(ro) << "no Romanian text";
      EXPECT_TRUE(en) << "no English text";
    }
  }
}

TEST(CatalogueKeys, ErrorTableIsComplete) {
  std::set<std::string> seen;
  for (size_t i = 0; i < controllers::kApiErrors.size(); ++i) {
    const auto& info = controllers::kApiErrors[i];
    EXPECT_EQ(&controllers::Describe(info.error), &info);
    EXPECT_TRUE(seen.insert(std::string(info.key)).second) << "key twice: " << info.key;
    EXPECT_TRUE(info.status == 400 || info.status == 401 || info.status == 403 ||
                info.status == 404 || info.status == 429 || info.status == 500)
        << info.key << " " << info.status;
  }
}

}  // namespace

/*
 * Checks how configuration text becomes keys in sections, and how String, Int and Bool pick a
 * value from them. Most tests hand a string to Config::Parse; the include tests write real files
 * and go through Config::LoadFile, since included paths depend on where the including file lies. A
 * read looks first in the section named by runmode, or prod when none is set, and then among the
 * keys of the default section.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "temp_dir.h"

namespace {

using app::Config;
using testing_support::TempDir;

// On failure the test is marked failed and gets a default Config, so later reads do not touch an
// absent value. The texts passed here have no include lines, so the default directory is enough.
Config parse(std::string_view text, const std::filesystem::path& dir = ".") {
  auto config = Config::Parse(text, dir);
  EXPECT_TRUE(config.ok()) << config.error().detail();
  return config.ok() ? std::move(config).value() : Config();
}

// One row of the table below. GoogleTest takes name as part of the test's name, so it must be
// unique and hold just letters, digits and underscores.
struct TextCase {
  const char* name;
  const char* file;
  const char* key;
  const char* want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase. Without it a failure would print the raw bytes of the row.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigText : public ::testing::TestWithParam<TextCase> {};

// The environment belongs to the whole process and must be ready before parsing. Each case sets up
// all three variables again, so cases can run alone or in any order.
TEST_P(ConfigText, ReadsValue) {
  ::setenv("TG_SET", "from-env", 1);
  ::unsetenv("TG_UNSET");
  ::setenv("TG_EMPTY", "", 1);
  const TextCase& c = GetParam();
  EXPECT_EQ(parse(c.file).String(c.key), c.want);
}

// Quotes are stripped at both ends only if the value starts with one, and before ${...} is
// expanded. Expansion needs the value to start with ${ and end with }, but the name stops at the
// first }: in ${TG_SET}x} the name is TG_SET and the rest is dropped. An empty value counts as
// unset, both for a variable with a fallback and for a key in the run mode's section.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigText,
    ::testing::Values(
        TextCase{"plain", "a = b", "a", "b"},
        TextCase{"trimmed", "  Key  =   some value  ", "key", "some value"},
        TextCase{"key_any_case", "MyKey = v", "mykey", "v"},
        TextCase{"lookup_any_case", "mykey = v", "MYKEY", "v"},
        TextCase{"split_at_first_equals", "a = b=c", "a", "b=c"},
        TextCase{"quotes_stripped", "a = \"\"quoted\"\"", "a", "quoted"},
        TextCase{"inner_quote_kept", "a = \"x\"y\"", "a", "x\"y"},
        TextCase{"quote_only_at_start", "a = x\"", "a", "x\""},
        TextCase{"absent", "a = b", "c", ""},
        TextCase{"comments", "# a = 1\n; b = 2\nc = 3", "a", ""},
        TextCase{"bom_skipped",
                 "\xEF\xBB\xBF"
                 "a = 1",
                 "a", "1"},
        TextCase{"crlf", "a = 1\r\nb = 2\r\n", "b", "2"},
        TextCase{"later_key_wins", "a = 1\na = 2", "a", "2"},
        TextCase{"env_set", "a = ${TG_SET}", "a", "from-env"},
        TextCase{"env_unset", "a = ${TG_UNSET}", "a", ""},
        TextCase{"env_fallback", "a = ${TG_UNSET||fallback}", "a", "fallback"},
        TextCase{"env_empty_fallback", "a = ${TG_EMPTY||fb}", "a", "fb"},
        TextCase{"env_wins_over_fallback", "a = ${TG_SET||fb}", "a", "from-env"},
        TextCase{"env_name_ends_at_brace", "a = ${TG_SET}x}", "a", "from-env"},
        TextCase{"env_not_whole_value", "a = x${TG_SET}", "a", "x${TG_SET}"},
        TextCase{"env_quoted", "a = \"${TG_SET}\"", "a", "from-env"},
        TextCase{"section_not_in_default", "[other]\na = 1", "a", ""},
        TextCase{"before_section_is_default", "a = 1\n[other]\na = 2", "a", "1"},
        TextCase{"prod_section_without_runmode", "a = 1\n[prod]\na = 2", "a", "2"},
        TextCase{"runmode_section_overrides", "runmode = dev\na = 1\n[dev]\na = 2", "a", "2"},
        TextCase{"runmode_capitals", "runmode = PROD\na = 1\n[Prod]\na = 2", "a", "2"},
        TextCase{"runmode_other_section_ignored", "runmode = dev\na = 1\n[prod]\na = 2", "a", "1"},
        TextCase{"empty_override_falls_back", "runmode = dev\na = 1\n[dev]\na =", "a", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fallback is decided by whether the value can be read as the type asked for: n gives 9 from
// [dev], while m skips "nine" and gives 7. An unreadable value with nothing to fall back to gives
// nullopt, the same as an absent key.
TEST(Config, TypedReadsPreferReadableRunModeValue) {
  Config c = parse(
      "runmode = dev\n"
      "n = 5\nm = 7\nbad = x\nb = on\nc = yes\n"
      "[dev]\n"
      "n = 9\nm = nine\nb = Off\nc = maybe\n");
  EXPECT_EQ(c.Int("n"), 9);
  EXPECT_EQ(c.Int("m"), 7);  // the override is not a number
  EXPECT_EQ(c.Int("bad"), std::nullopt);
  EXPECT_EQ(c.Int("absent"), std::nullopt);
  EXPECT_EQ(c.Bool("b"), false);
  EXPECT_EQ(c.Bool("c"), true);  // the override is not a boolean
  EXPECT_EQ(c.RunMode(), "dev");
}

// The whole text must be a decimal integer with at most one sign, so 12abc is refused rather than
// read as 12. The largest 64-bit value is accepted; a number beyond the range gives nullopt and is
// not clamped.
TEST(Config, IntegerSpellings) {
  struct {
    const char* text;
    std::optional<long long> want;
  } cases[] = {{"42", 42},
               {"-7", -7},
               {"+3", 3},
               {"0", 0},
               {"", {}},
               {"4.0", {}},
               {"1e3", {}},
               {"0x10", {}},
               {"12abc", {}},
               {"+-1", {}},
               {"99999999999999999999", {}},
               {"9223372036854775807", 9223372036854775807LL}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse(std::string("n = ") + c.text).Int("n"), c.want) << c.text;
  }
}

TEST(Config, BooleanSpellings) {
  for (const char* t :
       {"1", "t", "T", "true", "TRUE", "True", "y", "Y", "yes", "YES", "Yes", "on", "ON", "On"}) {
    EXPECT_EQ(app::ParseBool(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False", "n", "N", "no", "NO", "No", "off",
                        "OFF", "Off"}) {
    EXPECT_EQ(app::ParseBool(f), false) << f;
  }
  // Matching is neither case-blind nor trimmed, as tRUE and " yes" show. The result is nullopt
  // rather than false, which lets Config::Bool tell an unreadable override from a real "off".
  for (const char* x : {"", "tRUE", "2", "enabled", " yes"}) {
    EXPECT_EQ(app::ParseBool(x), std::nullopt) << x;
  }
}

// One bad line fails the whole parse, even after a good one. The message quotes the line without
// the blanks around it, which is why the input is padded and the expected text is not.
TEST(Config, UnreadableLines) {
  for (const char* line : {"justaword", "include a b", "includefile", "[unclosed"}) {
    auto c = Config::Parse(std::string("a = 1\n  ") + line + "  \n", ".");
    ASSERT_FALSE(c.ok()) << line;
    EXPECT_EQ(c.error().detail(),
              std::string("read the content error: \"") + line + "\", should key = val");
  }
}

// An include takes effect at its own line, so the last writer wins: c is main, then included, then
// main again. The nested deeper.conf is looked up in conf/sub, the folder of the file that names
// it, not in that of app.conf.
TEST(Config, IncludeMergesRelativeToIncludingFile) {
  TempDir dir;
  dir.Write("conf/app.conf",
            "a = main\nb = main\n"
            "include \"sub/Extra.conf\"\n"  // lower-cased before use, as the line is
            "c = main\n");
  dir.Write("conf/sub/extra.conf",
            "b = included\nc = included\nd = included\n"
            "include deeper.conf\n"
            "[dev]\ne = dev-included\n");
  dir.Write("conf/sub/deeper.conf", "f = deepest\n");
  auto c = Config::LoadFile(dir.path() / "conf/app.conf");
  ASSERT_TRUE(c.ok()) << c.error().detail();
  const Config& config = c.value();
  EXPECT_EQ(config.String("a"), "main");
  EXPECT_EQ(config.String("b"), "included");  // the include overwrote it
  EXPECT_EQ(config.String("c"), "main");      // written again after the include
  EXPECT_EQ(config.String("d"), "included");
  EXPECT_EQ(config.String("f"), "deepest");
  EXPECT_EQ(config.String("e"), "");  // only in [dev], and the run mode is prod
}

// A file that includes itself must end in an error, not in endless recursion. The message for an
// absent file must name it, so that the faulty include can be found.
TEST(Config, MissingIncludeOrSelfIncludeFails) {
  TempDir dir;
  dir.Write("a.conf", "include missing.conf\n");
  dir.Write("b.conf", "include b.conf\n");
  auto missing = Config::LoadFile(dir.path() / "a.conf");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().detail().find("missing.conf"), std::string::npos);
  EXPECT_FALSE(Config::LoadFile(dir.path() / "b.conf").ok());
}

}  // namespace

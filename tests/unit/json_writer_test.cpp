/*
 * Checks the functions that write JSON text, and the parser's rule for numbers. The writer appends
 * to a string that the caller owns and places commas and line breaks itself, so one sequence of
 * calls gives either layout, depending on a flag.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include "base/json_parse.h"

namespace {

// What AppendJsonString appends after text already there, which it keeps.
std::string escaped(std::string_view s) {
  std::string out = "kept:";
  base::AppendJsonString(out, s);
  EXPECT_EQ(out.substr(0, 5), "kept:");
  // Drops the five characters of the prefix, so a row compares only what was appended.
  return out.substr(5);
}

// Angle brackets, ampersands, U+2028 and U+2029 are escaped, while other valid UTF-8 stays. Each
// byte of a malformed sequence gives its own replacement: the cut e2 82 gives two.
TEST(JsonWriter, Escaping) {
  struct {
    // A std::string, because one row holds a NUL byte, at which a C string would end.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"plain, then\n", R"("plain, then\n")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"ăîșțâ €𝄞", "\"ăîșțâ €𝄞\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

// Each key is followed by exactly one value or container, and each Begin has its End.
void writeSample(base::JsonWriter& w) {
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  w.BeginObject();
  w.Key("id");
  w.String("1");
  w.Key("name");
  w.Null();
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("none");
  w.BeginObject();
  w.EndObject();
  w.Key("page");
  w.Int(-3);
  w.Key("success");
  w.Bool(true);
  w.EndObject();
}

TEST(JsonWriter, CompactAndIndented) {
  std::string compact;
  base::JsonWriter c(compact, false);
  writeSample(c);
  EXPECT_EQ(compact,
            R"({"data":[{"id":"1","name":null}],"empty":[],"none":{},"page":-3,"success":true})");

  std::string indented;
  base::JsonWriter i(indented, true);
  writeSample(i);
  // Empty containers stay on one line, and no line break follows the last brace.
  EXPECT_EQ(indented,
            "{\n"
            "  \"data\": [\n"
            "    {\n"
            "      \"id\": \"1\",\n"
            "      \"name\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"page\": -3,\n"
            "  \"success\": true\n"
            "}");
}

// Sorting goes by byte value at each depth, so B, 0x42, precedes a, 0x61; array elements keep
// their order.
TEST(JsonWriter, ValueSortsMembers) {
  auto doc = base::ParseJson(R"({"b": [1, {"z": 1, "a": true}], "a": "x", "B": null})");
  ASSERT_TRUE(doc.ok());
  std::string out;
  base::JsonWriter w(out, false);
  w.Value(doc.value());
  EXPECT_EQ(out, R"({"B":null,"a":"x","b":[1,{"a":true,"z":1}]})");
}

// The largest double is about 1.798e308, so 1e308 passes and 2e308 fails, even inside an array.
TEST(ParseJson, NumbersBeyondADoubleAreInvalid) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"1e308", true},
      {"-1.7976931348623157e308", true},
      {"1e-400", true},  // underflows to zero: representable, merely imprecise
      {"123456789012345678901234567890", true},
      {"1e400", false},
      {"-1E+309", false},
      {R"({"a":[1,{"b":1e999}]})", false},
      {R"([0, 2e308])", false},
  };
  for (const auto& c : cases) {
    auto doc = base::ParseJson(c.text);
    EXPECT_EQ(doc.ok(), c.ok) << c.text;
  }
}

}  // namespace

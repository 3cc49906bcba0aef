#include "base/json_in_place.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/json_parse.h"

namespace {

std::string repeated(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Every text is read twice: into a boost::json document by ParseJson, and in place. Both
// must agree on the error and its text, on the kind of the whole, and on the members, in
// order, once the member "id" is erased from each (which moves the last member into its
// place). A string member must be its decoded text, followed by a NUL in the buffer.
TEST(JsonInPlace, ReadsWhatTheDocumentReads) {
  const std::string long_escaped = repeated(R"(ab\"cd\u00e9\n\ud834\udd1e)", 3000);
  const std::string long_plain = repeated("0123456789", 5000);
  // More names than are looked up along the list: each given again, in a different order,
  // the first time round one with an infinity that a later value replaces.
  std::string many = R"({"m3": 1e400)";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      const int name = round == 0 ? i : (i * 7) % 20;
      many.append(", \"m").append(std::to_string(name)).append("\": ");
      many.append(round == 0 ? std::to_string(i) : "\"s" + std::to_string(i) + "\"");
    }
  }
  many.append("}");
  // A name given again just as the list reaches the size where it is indexed, and one
  // before.
  std::string sixteen = "{", fifteen;
  for (int i = 0; i < 16; ++i) {
    if (i == 15) fifteen = sixteen + R"("m0": "again"})";
    sixteen.append("\"m")
        .append(std::to_string(i))
        .append("\": ")
        .append(std::to_string(i))
        .append(", ");
  }
  sixteen.append(R"("m0": "again"})");
  const std::string texts[] = {
      "{}",
      " null ",
      R"({"a": "x"})",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": [1], "b": "s", "a": "t", "b": {"c": 1}})",
      R"({"id": 1, "a": "p", "b": "q", "c": "r"})",
      R"({"a": "p", "id": 1, "b": "q", "id": 2, "c": "r"})",
      R"({"c": "r", "id": "last"})",
      R"({"a": "\u00e9\n\"q\"\\", "b\u0041": "plain", "": "empty name", "e": ""})",
      R"({"a": [1, "s", {"k": "v", "a": "w"}], "b": {"x": "y", "z": [[]]}, "c": "after"})",
      R"({"n": 18446744073709551615, "m": -9223372036854775808, "r": 1.5, "t": true,)"
      R"( "f": false, "z": null, "e": 2e3, "u": 9223372036854775808})",
      "{\"" + long_escaped + "\": \"" + long_escaped + "\", \"p\": \"" + long_plain + "\"}",
      "{\"p\": \"" + long_plain + "\", \"q\": \"" + long_escaped + long_plain + "\"}",
      many,
      sixteen,
      fifteen,
      many.substr(0, many.rfind(',')) + R"(, "m9": 1e400})",
      "[1, 2, {\"a\": \"b\"}]",
      R"("just a string")",
      "42",
      "-1.5",
      "true",
      // A number too large for a double counts only where it stays in the document.
      R"({"f": 1e400, "f": 1})",
      R"({"a": {"x": 1e400, "x": 1}, "b": [{"y": [2e400], "y": 0}]})",
      R"([{"x": 1e400, "x": 2}, {"x\u0041": 3e400, "xA": 4}])",
      R"({"f": 1, "f": 1e400})",
      R"({"a": {"x": 1e400, "y": 1}})",
      R"({"a": [1, {"x": [1e400]}], "b": 2})",
      R"({"a": 1e400, "a": {"x": -1e400}})",
      R"([{"x": 1e400, "x": 2}, 5e400])",
      R"({"id": 1e400})",
      "1e400",
      R"({"f": -0.0e091615, "g": -0.0e-5})",
      // Failures: each must fail with the same text.
      "",
      "   ",
      R"({"a": 1e400})",
      R"({"a": 1e400, "b": })",
      R"({"a": 1} x)",
      R"({"a": 1}{})",
      R"({"a": 1,})",
      R"({"a": 1 /* note */})",
      "{\"a\": \"\xff\"}",
      R"({"a": "\ud800"})",
      R"({"a": "\x"})",
      R"({"a": "cut)",
      R"({"a": 12)",
      repeated("[", 40) + repeated("]", 40),
      "{\"a\": " + repeated("[", 40) + repeated("]", 40) + "}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    auto doc = base::ParseJson(text);
    std::string buffer = text;
    auto read = base::ParseObjectInPlace(buffer);
    ASSERT_EQ(read.ok(), doc.ok());
    if (!doc.ok()) {
      EXPECT_EQ(read.error().detail(), doc.error().detail());
      continue;
    }
    EXPECT_EQ(read.value().kind, doc.value().kind());
    if (!doc.value().is_object()) {
      EXPECT_TRUE(read.value().members.empty());
      continue;
    }
    boost::json::object& object = doc.value().get_object();
    std::vector<base::JsonMember>& members = read.value().members;
    object.erase("id");
    base::EraseMember(members, "id");
    ASSERT_EQ(members.size(), object.size());
    size_t i = 0;
    for (const auto& [name, value] : object) {
      const base::JsonMember& m = members[i++];
      EXPECT_EQ(m.name, std::string_view(name));
      ASSERT_EQ(m.kind, value.kind()) << name;
      if (value.is_string()) {
        EXPECT_EQ(m.text, std::string_view(value.get_string())) << name;
        EXPECT_EQ(m.text.data()[m.text.size()], '\0') << name;
      } else if (!value.is_array() && !value.is_object()) {
        EXPECT_EQ(m.scalar, value) << name;
      }
    }
  }
}

}  // namespace

#pragma once
// Reading a JSON object in place: member names and string values are decoded into the
// text's own buffer, so that a large body is held once, not once as text and again as a
// document. The syntax, the limits and the error texts are those of ParseJson
// (json_parse.h).

#include <span>
#include <string_view>
#include <vector>

#include <boost/json/kind.hpp>
#include <boost/json/value.hpp>

#include "base/result.h"

namespace base {

// One member of an object read in place. `name` and `text` view the buffer that was given
// to ParseObjectInPlace and stay valid as long as it does.
struct JsonMember {
  std::string_view name;
  boost::json::kind kind = boost::json::kind::null;
  // For a string: its decoded text, followed in the buffer by a NUL byte.
  std::string_view text;
  // For a boolean or a number: the value. An array or an object is read through (and
  // checked) but only its kind is kept.
  boost::json::value scalar;
};

struct JsonObjectInPlace {
  boost::json::kind kind = boost::json::kind::null;  // of the whole text
  // For an object, its members in the order boost::json::object keeps them: a name given
  // twice stays where it first came, with the later value.
  std::vector<JsonMember> members;
};

// Parses `text` as ParseJson does, writing the decoded names and string values over the
// front of `text` as it goes; afterwards `text` no longer holds the JSON text, only what the
// members view. On an error the contents of `text` are unspecified.
Result<JsonObjectInPlace> ParseObjectInPlace(std::span<char> text);

// Removes the member named `name`, if any, the last member taking its place, as
// boost::json::object::erase does.
void EraseMember(std::vector<JsonMember>& members, std::string_view name);

}  // namespace base

#pragma once
// Parsing JSON text into a document with Boost.JSON, without exceptions. The whole text
// must be one JSON value (white space around it allowed); when an object names a member
// twice, the later member counts. A number beyond the range of a double (1e400) makes the
// text invalid.

#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.h"

namespace base {

// The error detail is the parser's message with the byte offset where it stopped.
Result<boost::json::value> ParseJson(std::string_view text);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view JsonKindName(boost::json::kind kind);
inline std::string_view JsonKindName(const boost::json::value& v) {
  return JsonKindName(v.kind());
}

}  // namespace base

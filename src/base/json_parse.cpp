#include "base/json_parse.h"

#include <cmath>

#include <boost/json/stream_parser.hpp>

namespace base {
namespace {

// Whether every number in `v` is finite. The parser reads a number too large for a double,
// such as 1e400, as an infinity, which no JSON text can stand for.
bool allFinite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& item : v.get_array()) {
        if (!allFinite(item)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& member : v.get_object()) {
        if (!allFinite(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) return Error(ec.message() + " at byte " + std::to_string(used));
  boost::json::value doc = parser.release();
  if (!allFinite(doc)) return Error("a number is beyond the range of a double");
  return doc;
}

std::string_view JsonKindName(boost::json::kind kind) {
  switch (kind) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace base

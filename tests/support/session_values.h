#pragma once
// Session values of every JSON kind, for the round trip that every session store must
// keep: the memory store (unit tests) and the Redis store (e2e tests).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace session_values {

inline std::vector<std::pair<std::string, boost::json::value>> kinds() {
  namespace json = boost::json;
  return {
      {"user_id", json::value(std::int64_t{9223372036854775807})},
      {"user_email", json::value("ana@example.com")},
      {"negative", json::value(std::int64_t{-42})},
      {"flag", json::value(true)},
      {"nothing", json::value(nullptr)},
      {"ratio", json::value(0.25)},
      {"list", json::value(json::array{1, "two", nullptr})},
      {"object", json::value(json::object{{"a", 1}, {"b", json::array{}}})},
      {"", json::value("an empty name is a name too")},
      {"v:odd name", json::value("text with \"quotes\", \u00e9 and a\nnew line")},
  };
}

}  // namespace session_values

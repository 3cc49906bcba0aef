#pragma once
// Session values of every JSON kind, for the round trip that every session store must
// keep: the memory store (unit tests) and the Redis store (e2e tests); and the steps of
// those tests that fail the test when the store reports an error.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "http/session_store.h"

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

inline http::SessionPtr MustStart(http::SessionStore& store) {
  auto started = store.Start();
  EXPECT_TRUE(started.ok()) << started.error().detail();
  return started.ok() ? started.value() : nullptr;
}

inline http::SessionPtr MustFind(http::SessionStore& store, std::string_view id) {
  auto found = store.Find(id);
  EXPECT_TRUE(found.ok()) << found.error().detail();
  return found.ok() ? found.value() : nullptr;
}

inline std::optional<boost::json::value> MustGet(const http::SessionPtr& session,
                                                 std::string_view name) {
  auto got = session->Get(name);
  EXPECT_TRUE(got.ok()) << got.error().detail();
  return got.ok() ? got.value() : std::nullopt;
}

}  // namespace session_values

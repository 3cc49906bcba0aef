#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/redis_client.h"

namespace {

// SessionProviderConfig: "host:port" and an optional ",password", which may itself hold
// commas and colons.
TEST(RedisSettings, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
    std::string password;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", true, "127.0.0.1", 6379, ""},
      {"redis.internal:1,secret", true, "redis.internal", 1, "secret"},
      {"10.0.0.5:65535,pa,ss:w@rd", true, "10.0.0.5", 65535, "pa,ss:w@rd"},
      {"[::1]:6380,x", true, "::1", 6380, "x"},
      {"10.0.0.5:6379,", true, "10.0.0.5", 6379, ""},
      {"10.0.0.5", false, "", 0, ""},
      {"10.0.0.5,secret:1", false, "", 0, ""},     // the port belongs before the comma
      {"10.0.0.5:6379:secret", false, "", 0, ""},  // separators mistyped: the password
      {"10.0.0.5:6379;secret", false, "", 0, ""},  // would be taken for a part of the
      {"10.0.0.5;secret", false, "", 0, ""},       // address
      {"secret", false, "", 0, ""},
      {"redis://:secret@10.0.0.5:6379", false, "", 0, ""},  // a URL, or a password that
      {"secret@10.0.0.5:6379", false, "", 0, ""},           // would be taken for the host
      {"10.0.0.5:6379:4242", false, "", 0, ""},
      {"10.0.0.5 :6379", false, "", 0, ""},
      {"[fe80::1%eth0]:6379", true, "fe80::1%eth0", 6379, ""},
      {"redis-1.internal_a:6379", true, "redis-1.internal_a", 6379, ""},
      {":6379", false, "", 0, ""},
      {"10.0.0.5:0", false, "", 0, ""},
      {"10.0.0.5:65536", false, "", 0, ""},
      {"10.0.0.5:63x9", false, "", 0, ""},
      {"10.0.0.5:-1", false, "", 0, ""},
      {"10.0.0.5: 6379", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    auto parsed = http::ParseRedisSettings(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (!parsed.ok()) {
      // The reason never shows the text, which may hold the password.
      EXPECT_EQ(parsed.error().detail().find("secret"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(parsed.value().host, c.host) << c.text;
    EXPECT_EQ(parsed.value().port, c.port) << c.text;
    EXPECT_EQ(parsed.value().password, c.password) << c.text;
  }
}

}  // namespace

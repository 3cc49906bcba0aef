// The pure parts of a login: the digest, the text of a value, the user key and the
// comparison of secrets.

#include "middleware/credentials.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <limits>

namespace {

using middleware::hashParola;

// Password and salt are joined with no separator, so an empty salt gives the plain digest of the
// password. The pieces of each expected value are adjacent literals that join into one string of
// 128 hex digits.
TEST(Credentials, DigestIsSha512OfPasswordThenSaltInLowerCaseHex) {
  struct {
    const char* password;
    const char* salt;
    const char* want;  // computed with an independent SHA-512
  } cases[] = {
      {"abc", "",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "e"
       "ebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "e"
       "ec2f63b931bd47417a81a538327af927da3e"},
      {"parola1", "s1",
       "6538bc286d2386ac0d9830e9a2119a8f30f5adf8d209d8da6f7e2633c9d179a32eb4871389f9e947e69aaf3e799"
       "5"
       "dbb2e29ce9e3f39d364abefbfc36fb584f7e"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashParola(c.password, c.salt), c.want) << c.password;
  // The salt follows the password: moving bytes across the boundary gives the same digest.
  EXPECT_EQ(hashParola("parola1", "s1"), hashParola("parola", "1s1"));
}

// Numbers are written as doubles in their shortest form, with an exponent once they are large:
// 123456 stays as it is, but 722000000 becomes 7.22e+08. The largest unsigned 64-bit value is
// rounded to 2^64 on the way, hence the final 2 in 1.8446744073709552e+19.
TEST(Credentials, TextOfAValue) {
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("0722 000 000")", "0722 000 000"},
      {R"("")", ""},
      {"123456", "123456"},
      {"722000000", "7.22e+08"},
      {"712345678", "7.12345678e+08"},
      {"-1.5", "-1.5"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(middleware::ValueText(boost::json::parse(c.json)), c.want) << c.json;
  }
  // For arrays and objects the exact text is left open; it must just be non-empty and differ from
  // the marker for null.
  for (const char* json : {"[]", "{}", R"(["a"])"}) {
    std::string text = middleware::ValueText(boost::json::parse(json));
    EXPECT_FALSE(text.empty()) << json;
    EXPECT_NE(text, middleware::kNullMarker) << json;
  }
}

// Text that is not wholly an integer gives 0, as does NULL, so a result of 0 does not tell these
// apart. Too large a number is clamped to the nearest limit, unlike Config::Int, which refuses it.
TEST(Credentials, UserKey) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    std::optional<std::string_view> text;
    int64_t want;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {std::nullopt, 0},
      {"", 0},
      {"4.2", 0},
      {"abc", 0},
      {" 42", 0},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(middleware::UserKey(c.text), c.want) << c.text.value_or("NULL");
  }
}

TEST(Credentials, SameSecret) {
  EXPECT_TRUE(middleware::SameSecret("token", "token"));
  EXPECT_TRUE(middleware::SameSecret("", ""));
  EXPECT_FALSE(middleware::SameSecret("token", "token!"));
  EXPECT_FALSE(middleware::SameSecret("token", "tokeN"));
  EXPECT_FALSE(middleware::SameSecret("", "t"));
  // The table and column names go into the statement as given; the value to compare stays a
  // placeholder.
  EXPECT_EQ(middleware::CredentialsSQL("utilizatori", "telefon"),
            "SELECT * FROM utilizatori WHERE telefon = ?");
}

}  // namespace

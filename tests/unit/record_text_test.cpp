/*
 * Pins the exact characters the db append functions write for doubles, floats, zero-padded
 * integers and date-times. Fixed tables give the expected text for chosen values, each written to
 * a fresh string. Text that already spells a double has no fixed answers: its expected output
 * comes from parsing it and passing the number to AppendDouble, so both routes must agree on
 * thousands of generated inputs.
 */
#include "db/record_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(RecordText, Doubles) {
  // Plain notation holds from 0.0001 to just below a million, and an exponent of at least two
  // digits is used outside it: 999999 stays as it is, while 1e6 becomes 1e+06.
  struct {
    double v;
    const char* want;
  } cases[] = {{1e6, "1e+06"},
               {1234567.5, "1.2345675e+06"},
               {123456, "123456"},
               {0.0001, "0.0001"},
               {1e-05, "1e-05"},
               {0, "0"},
               {-2.5, "-2.5"},
               {0.1, "0.1"},
               {100, "100"},
               {999999, "999999"},
               {1e21, "1e+21"},
               {-0.00012, "-0.00012"},
               {1.5e-300, "1.5e-300"},
               {12.5, "12.5"},
               {4999.99, "4999.99"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::nan(""), "NaN"}};
  for (const auto& c : cases) {
    std::string out;
    db::AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

// A double's text, as PostgreSQL sends it, gives what the double it reads as gives.
TEST(RecordText, DoubleTextAsTheDoubleItReadsAs) {
  auto viaDouble = [](const std::string& text) -> std::optional<std::string> {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed: 1.2.3 reads as 1.2 and stops at the second point, so it
    // counts as unreadable. from_chars takes no leading plus either, so +1 must be refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    std::string out;
    db::AppendDouble(out, v);
    return out;
  };
  // Several entries sit near the limit of a double's precision, where copying the digits would be
  // wrong: 9007199254740993 is 2^53 + 1, which no double holds, so it reads as 9007199254740992.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.0",
                                    "-0.000",
                                    "00.5",
                                    "007",
                                    "100000",
                                    "100.0",
                                    "100.5",
                                    "999999.5",
                                    "1000000",
                                    "0.0001",
                                    "0.00012",
                                    "0.00001",
                                    "0.1",
                                    "500.790",
                                    "-12.5",
                                    "4999.99",
                                    "1.",
                                    ".5",
                                    "+1",
                                    "",
                                    "-",
                                    "1e5",
                                    "1E-7",
                                    "Infinity",
                                    "-Infinity",
                                    "NaN",
                                    "abc",
                                    "1.2.3",
                                    "1-2",
                                    "123456789012345",
                                    "12345.6789012345",
                                    "12345.67890123456",
                                    "0.000123456789012345",
                                    "0.0001234567890123456",
                                    "9007199254740993",
                                    "0.30000000000000004",
                                    "99999.99999999999"};
  // Random decimals of 1 to 17 digits with a point anywhere, and random doubles in the
  // shortest form, fixed or with an exponent, as a database writes them.
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    const int n = 1 + static_cast<int>(rng() % 17);
    // Drawing 0 or n adds no point and leaves an integer, perhaps with leading zeros; n = 5 and
    // point = 2 give two digits, the point and three more.
    const int point = static_cast<int>(rng() % (n + 1));
    for (int d = 0; d < n; ++d) {
      if (d == point && d > 0) t.push_back('.');
      t.push_back(static_cast<char>('0' + rng() % 10));
    }
    texts.push_back(t);
    // The cast precedes the subtraction because rng() is unsigned and would wrap below zero;
    // exponents run from -6 to 9.
    const double magnitude = std::pow(10.0, static_cast<double>(rng() % 16) - 6);
    const double v = std::uniform_real_distribution<double>(-1, 1)(rng) * magnitude;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    texts.emplace_back(buf, end);
    // Up to 15 significant digits, where the text is taken as it stands.
    const double plain = std::uniform_real_distribution<double>(1e-4, 1e6)(rng);
    std::snprintf(buf, sizeof buf, "%.*g", 1 + static_cast<int>(rng() % 15), plain);
    texts.emplace_back(buf);
  }
  int wrong = 0;
  for (const std::string& text : texts) {
    std::string out;
    const bool read = db::AppendDoubleText(out, text);
    const std::optional<std::string> want = viaDouble(text);
    ASSERT_EQ(read, want.has_value()) << text;
    if (!read) {
      // Refused text must append nothing, not even the part that could be read.
      EXPECT_EQ(out, "") << text;
    } else if (out != *want && ++wrong <= 10) {
      // Every mismatch raises the count, but only the first ten are printed.
      ADD_FAILURE() << text << " gave " << out << ", not " << *want;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(RecordText, FloatsUseSinglePrecisionMantissa) {
  std::string out;
  db::AppendFloat(out, 0.1f);
  EXPECT_EQ(out, "0.1");
  out.clear();
  // Widening 0.1f to double turns its rounding error into visible digits, so a float has to be
  // formatted at its own precision.
  db::AppendDouble(out, static_cast<double>(0.1f));
  EXPECT_EQ(out, "0.10000000149011612");
}

TEST(RecordText, Padded) {
  // The width is a minimum and cuts nothing: 123 at width 2 keeps three digits. The largest 64-bit
  // value has 20 digits, so width 21 adds one zero.
  struct {
    uint64_t v;
    int width;
    std::string want;
  } cases[] = {{7, 2, "07"},
               {123, 2, "123"},
               {0, 1, "0"},
               {5, 25, std::string(24, '0') + "5"},
               {18446744073709551615u, 0, "18446744073709551615"},
               {18446744073709551615u, 21, "018446744073709551615"}};
  for (const auto& c : cases) {
    std::string out = "x";
    db::AppendPadded(out, c.v, c.width);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(RecordText, DateTimes) {
  // The last two fields are nanoseconds and the offset in seconds. Trailing zeros of the fraction
  // are dropped, so 500000000 gives .5 and 1000 gives .000001; an offset of 7200 gives +02:00 and
  // zero gives Z. The clock fields are printed as given, not shifted by the offset.
  struct {
    db::DateTime t;
    const char* want;
  } cases[] = {
      {{2024, 1, 2, 15, 4, 5, 0, 0}, "2024-01-02T15:04:05Z"},
      {{2024, 1, 2, 15, 4, 5, 500000000, 7200}, "2024-01-02T15:04:05.5+02:00"},
      {{2024, 1, 2, 15, 4, 5, 123456789, -(5 * 3600 + 30 * 60)},
       "2024-01-02T15:04:05.123456789-05:30"},
      {{999, 12, 31, 0, 0, 0, 1000, 0}, "0999-12-31T00:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    db::AppendDateTime(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace

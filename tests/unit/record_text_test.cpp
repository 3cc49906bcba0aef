#include "db/record_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(RecordText, Doubles) {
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

TEST(RecordText, FloatsUseSinglePrecisionMantissa) {
  std::string out;
  db::AppendFloat(out, 0.1f);
  EXPECT_EQ(out, "0.1");
  out.clear();
  db::AppendDouble(out, static_cast<double>(0.1f));
  EXPECT_EQ(out, "0.10000000149011612");
}

TEST(RecordText, DateTimes) {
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

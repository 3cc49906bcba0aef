#pragma once
// The text forms that database values take in a Record:
//   integers      decimal digits, "-" before a negative number
//   doubles       the shortest mantissa that reads back as the same value; exponent form
//                 ("1e+06", "1.2345675e+06", "1e-05") when the decimal exponent is below -4
//                 or at least 6, plain decimal otherwise ("123456", "0.0001"); NaN, +Inf, -Inf
//   floats        the same with the shortest mantissa of the single-precision value
//   booleans      "true" or "false"
//   date-times    RFC 3339: "2024-01-02T15:04:05Z", "2024-01-02T15:04:05.5+02:00" (fraction
//                 of up to nine digits without trailing zeros; "Z" for a zero offset)

#include <cstdint>
#include <string>
#include <string_view>

namespace db {

void AppendInt(std::string& out, int64_t v);
// `v` in decimal with leading zeros up to at least `width` digits.
void AppendPadded(std::string& out, uint64_t v, int width);
void AppendDouble(std::string& out, double v);
// Appends what AppendDouble gives for the double that `text` reads as in full (as
// std::from_chars reads it); false, with nothing appended, when it does not. A plain
// decimal of at most 15 significant digits whose first lies between the 1e-4 and the
// 1e5 place is appended as it stands, without trailing zeros: doubles tell apart every
// such decimal, so it is already the shortest form that reads back as the same value.
bool AppendDoubleText(std::string& out, std::string_view text);
void AppendFloat(std::string& out, float v);

struct DateTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;       // 0 to 999999999
  int offset_seconds = 0;  // east of UTC
};
void AppendDateTime(std::string& out, const DateTime& t);

// The local time zone's offset east of UTC, in seconds, at the given wall-clock time.
int LocalOffsetSeconds(const DateTime& wall);

}  // namespace db

#include "db/record_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace db {
namespace {

// Rewrites the shortest scientific form "d.ddde±XX" into the layout described in the
// header: kept when the exponent is below -4 or at least 6, plain decimal otherwise.
void appendShortest(std::string& out, const char* sci, const char* end) {
  std::string_view s(sci, end - sci);
  size_t e = s.find('e');
  const char* exp_text = sci + e + 1;
  if (*exp_text == '+') ++exp_text;  // from_chars reads no plus sign
  int exp = 0;
  std::from_chars(exp_text, end, exp);
  if (exp < -4 || exp >= 6) {
    out.append(s);
    return;
  }
  std::string_view mantissa = s.substr(0, e);
  bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // At most 17 significant digits for a double, 9 for a float.
  char digit_text[32];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.' && count < sizeof digit_text) digit_text[count++] = c;
  }
  std::string_view digits(digit_text, count);
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(point - digits.size(), '0');
  } else {
    out.append(digits.substr(0, point));
    out.push_back('.');
    out.append(digits.substr(point));
  }
}

constexpr uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000};

// Writes `v` at `at` in decimal with leading zeros up to at least `width` digits, and
// returns the end of what it wrote: at most 20 characters for a `width` of at most 20.
char* putPadded(char* at, uint64_t v, int width) {
  // The fields of dates and times fill their width: written digit by digit.
  if (width >= 1 && width <= 4 && v < kPowersOfTen[width]) {
    for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
    return at + width;
  }
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) *at++ = '0';
  return std::copy(digits, end, at);
}

template <class F>
void appendFloating(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  appendShortest(out, buf, end);
}

// The shortest form of `text` when it is a plain decimal ("-"? digits ("." digits)?) that
// AppendDouble would write in plain decimal from the same digits; false otherwise.
bool appendPlainDecimal(std::string& out, std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t point = std::min(text.find('.'), text.size());
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point < text.size() ? text.substr(point + 1) : std::string_view();
  auto digits = [](std::string_view d) {
    return !d.empty() &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || (point < text.size() && !digits(fraction))) return false;

  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  int exponent = 0;  // the decimal exponent of the first significant digit
  size_t significant = 0;
  if (whole != "0") {
    exponent = static_cast<int>(whole.size()) - 1;
    significant = whole.size() + fraction.size();
    // Trailing zeros of a whole number are not significant.
    if (fraction.empty()) significant = whole.find_last_not_of('0') + 1;
  } else {
    const size_t zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
    exponent = -static_cast<int>(zeros) - 1;
    significant = fraction.size() - zeros;
  }
  if (significant == 0) {  // zero, which keeps its sign
    out.append(negative ? "-0" : "0");
    return true;
  }
  if (significant > 15 || exponent < -4 || exponent >= 6) return false;
  if (negative) out.push_back('-');
  out.append(whole);
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
  return true;
}

}  // namespace

bool AppendDoubleText(std::string& out, std::string_view text) {
  if (appendPlainDecimal(out, text)) return true;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  AppendDouble(out, value);
  return true;
}

void AppendPadded(std::string& out, uint64_t v, int width) {
  char buf[20];
  if (width > 20) {  // more zeros than any number has digits
    out.append(width - 20, '0');
    width = 20;
  }
  out.append(buf, putPadded(buf, v, width));
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendDouble(std::string& out, double v) {
  appendFloating(out, v);
}

void AppendFloat(std::string& out, float v) {
  appendFloating(out, v);
}

void AppendDateTime(std::string& out, const DateTime& t) {
  // Eight numbers of at most 20 characters each, nine fraction digits, eight separators.
  char text[8 * 20 + 9 + 8];
  char* at = putPadded(text, static_cast<uint64_t>(t.year), 4);
  *at++ = '-';
  at = putPadded(at, static_cast<uint64_t>(t.month), 2);
  *at++ = '-';
  at = putPadded(at, static_cast<uint64_t>(t.day), 2);
  *at++ = 'T';
  at = putPadded(at, static_cast<uint64_t>(t.hour), 2);
  *at++ = ':';
  at = putPadded(at, static_cast<uint64_t>(t.minute), 2);
  *at++ = ':';
  at = putPadded(at, static_cast<uint64_t>(t.second), 2);
  if (t.nanos > 0) {
    char frac[9];
    int64_t n = t.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    *at++ = '.';
    at = std::copy(frac, frac + len, at);
  }
  if (t.offset_seconds == 0) {
    *at++ = 'Z';
  } else {
    int off = t.offset_seconds;
    *at++ = off < 0 ? '-' : '+';
    off = std::abs(off) / 60;
    at = putPadded(at, static_cast<uint64_t>(off / 60), 2);
    *at++ = ':';
    at = putPadded(at, static_cast<uint64_t>(off % 60), 2);
  }
  out.append(text, at);
}

int LocalOffsetSeconds(const DateTime& wall) {
  std::tm tm{};
  tm.tm_year = wall.year - 1900;
  tm.tm_mon = wall.month - 1;
  tm.tm_mday = wall.day;
  tm.tm_hour = wall.hour;
  tm.tm_min = wall.minute;
  tm.tm_sec = wall.second;
  tm.tm_isdst = -1;
  std::mktime(&tm);  // fills tm_gmtoff for that wall time
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace db

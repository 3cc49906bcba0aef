#include "db/record_text.h"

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
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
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
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(point - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point);
  }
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

}  // namespace

void AppendPadded(std::string& out, uint64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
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
  AppendPadded(out, t.year, 4);
  out.push_back('-');
  AppendPadded(out, t.month, 2);
  out.push_back('-');
  AppendPadded(out, t.day, 2);
  out.push_back('T');
  AppendPadded(out, t.hour, 2);
  out.push_back(':');
  AppendPadded(out, t.minute, 2);
  out.push_back(':');
  AppendPadded(out, t.second, 2);
  if (t.nanos > 0) {
    char frac[9];
    int64_t n = t.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  int off = t.offset_seconds;
  out.push_back(off < 0 ? '-' : '+');
  off = std::abs(off) / 60;
  AppendPadded(out, static_cast<uint64_t>(off / 60), 2);
  out.push_back(':');
  AppendPadded(out, static_cast<uint64_t>(off % 60), 2);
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

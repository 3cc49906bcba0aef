/*
 * Builds the coloured one-line summary of a request, and the duration text used in it.
 * RequestLogText appends the columns from left to right, padding each by its visible characters,
 * while FormatDuration picks a unit by size and lets splitFraction separate the whole part from
 * the decimals. All of it works on its arguments alone.
 */
#include "base/request_line.h"

#include <cstdint>

namespace base {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGreen = "\x1b[42m";
constexpr std::string_view kWhite = "\x1b[47m";
constexpr std::string_view kYellow = "\x1b[43m";
constexpr std::string_view kRed = "\x1b[41m";
constexpr std::string_view kBlue = "\x1b[44m";
constexpr std::string_view kMagenta = "\x1b[45m";
constexpr std::string_view kCyan = "\x1b[46m";

std::string_view statusColour(unsigned status) {
  if (status >= 200 && status < 300) return kGreen;
  if (status >= 300 && status < 400) return kWhite;
  if (status >= 400 && status < 500) return kYellow;
  return kRed;
}

// The comparison is case-sensitive, so "get" counts as an unknown method.
std::string_view methodColour(std::string_view method) {
  if (method == "GET") return kBlue;
  if (method == "POST") return kCyan;
  if (method == "PUT") return kYellow;
  if (method == "DELETE") return kRed;
  if (method == "PATCH") return kGreen;
  if (method == "HEAD") return kMagenta;
  if (method == "OPTIONS") return kWhite;
  return kReset;
}

// Characters of UTF-8 text: every byte but the continuation bytes.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80 ? 1 : 0;
  return n;
}

// Pads by characters because bytes would misalign the column: "850µs" takes six bytes but five
// places. Text wider than the column is kept whole and pushes the rest to the right.
void padLeft(std::string& out, std::string_view text, size_t width) {
  size_t n = characters(text);
  if (n < width) out.append(width - n, ' ');
  out.append(text);
}

void padRight(std::string& out, std::string_view text, size_t width) {
  out.append(text);
  size_t n = characters(text);
  if (n < width) out.append(width - n, ' ');
}

// Divides `v` by 10^`digits` and appends the remainder as a fraction without its trailing
// zeros (nothing when it is zero); answers the quotient.
uint64_t splitFraction(uint64_t v, int digits, std::string& fraction) {
  char buf[16];
  int used = 0;
  bool significant = false;
  for (int i = 0; i < digits; ++i) {
    int digit = static_cast<int>(v % 10);
    v /= 10;
    // Digits arrive lowest first, so zeros are skipped until the first other digit and kept from
    // then on. For 1050000 with 6 digits the buffer receives "50", which is reversed below into
    // ".05", and the quotient is 1.
    significant = significant || digit != 0;
    if (significant) buf[used++] = static_cast<char>('0' + digit);
  }
  fraction.clear();
  if (used > 0) {
    fraction.push_back('.');
    for (int i = used - 1; i >= 0; --i) fraction.push_back(buf[i]);
  }
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Negated as unsigned, because the smallest int64_t has no positive counterpart and negating it
  // signed would overflow.
  const uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";
  std::string fraction;
  if (u < 1000) {
    out.append(std::to_string(u)).append("ns");
  } else if (u < 1000000) {
    uint64_t whole = splitFraction(u, 3, fraction);
    out.append(std::to_string(whole)).append(fraction).append("µs");
  } else if (u < 1000000000) {
    uint64_t whole = splitFraction(u, 6, fraction);
    out.append(std::to_string(whole)).append(fraction).append("ms");
  } else {
    uint64_t secs = splitFraction(u, 9, fraction);
    // The hours imply the minutes, since 3600 also passes the test for 60: 3600 s gives "1h0m0s",
    // while 90 s gives "1m30s".
    if (secs >= 3600) out.append(std::to_string(secs / 3600)).append("h");
    if (secs >= 60) out.append(std::to_string(secs / 60 % 60)).append("m");
    out.append(std::to_string(secs % 60)).append(fraction).append("s");
  }
  return out;
}

// Colour sequences are appended directly, never through the padding helpers, which would count
// their invisible bytes as width. Each coloured field ends with the reset sequence so that the
// colour does not run into the next column.
std::string RequestLogText(const RequestLine& line) {
  std::string out = "|";
  padLeft(out, line.client, 15);
  out.append("|").append(statusColour(line.status)).append(" ");
  padLeft(out, std::to_string(line.status), 3);
  out.append(" ").append(kReset).append("|");
  padLeft(out, FormatDuration(line.took), 13);
  out.append("|");
  padLeft(out, line.matched ? "match" : "nomatch", 8);
  out.append("|").append(methodColour(line.method)).append(" ");
  padRight(out, line.method, 7);
  out.append(" ").append(kReset).append(" ");
  padRight(out, line.path, 3);
  if (line.matched) out.append("   r:").append(line.pattern);
  return out;
}

}  // namespace base

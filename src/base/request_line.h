#pragma once
// The text of the line that each request leaves in the run mode "dev":
//   "|%15s|%s %3d %s|%13s|%8s|%s %-7s %s %-3s"
// filled with the client address, the status's colour, the status, the reset sequence, the
// time taken (FormatDuration), "match" or "nomatch", the method's colour, the method, the
// reset sequence and the path; a matched route adds "   r:" and its pattern. Widths count
// characters, not bytes. Colours are ANSI background sequences: status 2xx green, 3xx
// white, 4xx yellow, anything else red; GET blue, POST cyan, PUT yellow, DELETE red, PATCH
// green, HEAD magenta, OPTIONS white, other methods the reset sequence itself.

#include <chrono>
#include <string>
#include <string_view>

namespace base {

struct RequestLine {
  std::string_view client;
  unsigned status = 0;
  std::chrono::nanoseconds took{0};
  bool matched = false;
  std::string_view method;
  std::string_view path;
  std::string_view pattern;  // the matched route's, when `matched`
};

std::string RequestLogText(const RequestLine& line);

// A duration with its unit, as "850µs", "1.5ms", "2.25s", "1m30s" or "1h0m0s": below a
// second in the largest unit of ns, µs and ms that keeps it at least 1, with a fraction of
// at most 3 or 6 digits; from a second on in hours, minutes and seconds with a fraction of
// at most 9 digits. Fractions drop their trailing zeros; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base

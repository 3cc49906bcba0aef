// The request line of the run mode "dev" and the durations it shows.

#include "base/request_line.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The unit is the largest one that leaves a whole part of at least 1, and the fraction keeps no
// trailing zeros: 1234567ns is shown as "1.234567ms", while 999ns stays below the step to "µs".
// From one minute on the text is split into units, and the smaller ones are written even when they
// are zero, so 1h gives "1h0m0s".
TEST(RequestLine, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},
      {999ns, "999ns"},      {1000ns, "1µs"},
      {850us, "850µs"},      {1500ns, "1.5µs"},
      {1500us, "1.5ms"},     {1234567ns, "1.234567ms"},
      {2s + 250ms, "2.25s"}, {90s, "1m30s"},
      {1h, "1h0m0s"},        {3h + 1min + 1ns, "3h1m0.000000001s"},
      {-1500us, "-1.5ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.text) << c.d.count();
}

TEST(RequestLine, Layout) {
  struct Case {
    base::RequestLine line;
    const char* text;
  };
  const Case cases[] = {
      {{"127.0.0.1", 200, 850us, true, "GET", "/api/v1/users", "/api/v1/:table"},
       "|      127.0.0.1|\x1b[42m 200 \x1b[0m|        850µs|   match|\x1b[44m GET     \x1b[0m "
       "/api/v1/users   r:/api/v1/:table"},
      {{"10.1.2.3", 404, 1500us, false, "PATCH", "/", ""},
       "|       10.1.2.3|\x1b[43m 404 \x1b[0m|        1.5ms| nomatch|\x1b[42m PATCH   \x1b[0m /  "},
      {{"::1", 500, 2s, true, "DELETE", "/x", "/:t"},
       "|            ::1|\x1b[41m 500 \x1b[0m|           2s|   match|\x1b[41m DELETE  \x1b[0m /x "
       "   r:/:t"},
      {{"a", 301, 1ns, false, "OPTIONS", "/p", ""},
       "|              a|\x1b[47m 301 \x1b[0m|          1ns| nomatch|\x1b[47m OPTIONS \x1b[0m /p "},
      {{"a", 201, 1ns, false, "POST", "/p", ""},
       "|              a|\x1b[42m 201 \x1b[0m|          1ns| nomatch|\x1b[46m POST    \x1b[0m /p "},
      {{"a", 99, 1ns, false, "PUT", "/p", ""},
       "|              a|\x1b[41m  99 \x1b[0m|          1ns| nomatch|\x1b[43m PUT     \x1b[0m /p "},
      {{"a", 200, 1ns, false, "HEAD", "/p", ""},
       "|              a|\x1b[42m 200 \x1b[0m|          1ns| nomatch|\x1b[45m HEAD    \x1b[0m /p "},
      {{"a", 405, 1ns, false, "MKCOL", "/p", ""},
       "|              a|\x1b[43m 405 \x1b[0m|          1ns| nomatch|\x1b[0m MKCOL   \x1b[0m /p "},
  };
  for (const Case& c : cases) EXPECT_EQ(base::RequestLogText(c.line), c.text);
}

}  // namespace

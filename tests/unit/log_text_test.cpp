/*
 * Pins down the text of log messages: how a pattern takes its arguments, what is escaped on the
 * way, and how the finished line looks in a file and on a console. Format fills in the verbs,
 * LogText also deals with patterns that have none and with control characters in arguments, and
 * the two line functions put time, level and source position in front of the message.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "base/log_line.h"

namespace {

TEST(Format, Verbs) {
  using base::Format;
  EXPECT_EQ(Format("a %s b %d c %v", {"x", 42, "z"}), "a x b 42 c z");
  EXPECT_EQ(Format("100%% %s", {"done"}), "100% done");
  EXPECT_EQ(Format("%s and %s", {"one"}), "one and %!s(MISSING)");
  // Written as a difference because 9223372036854775808, read before its sign is applied, does not
  // fit a long long.
  EXPECT_EQ(Format("%d", {-9223372036854775807LL - 1}), "-9223372036854775808");
  EXPECT_EQ(Format("only %s", {"a", "extra"}), "only a");
  EXPECT_EQ(Format("odd %q %", {"a"}), "odd %q %");
}

TEST(LogText, PatternAndArguments) {
  using base::LogText;
  EXPECT_EQ(LogText("50% done", {}), "50% done");  // no arguments: as written
  // Without a verb the arguments are appended, each after a blank; with the pattern's own blank
  // that makes two.
  EXPECT_EQ(LogText("ListenAndServe: ", {base::Error("address in use")}),
            "ListenAndServe:  address in use");
  EXPECT_EQ(LogText("values", {1, "two"}), "values 1 two");
  EXPECT_EQ(LogText("Tip baza de date: %s", {"mysql"}), "Tip baza de date: mysql");
}

TEST(LogText, ControlCharactersInArgumentsAreEscaped) {
  using base::LogText;
  struct {
    std::string arg;
    std::string shown;
  } cases[] = {
      {"name\n2026/12/16 00:00:00 [E] forged", "name\\x0a2026/12/16 00:00:00 [E] forged"},
      {"a\r\tb", "a\\x0d\\x09b"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"șir <&> %s \\x0a", "șir <&> %s \\x0a"},  // printable text, UTF-8 included, as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogText("[API] %s", {c.arg}), "[API] " + c.shown);
    // Appended arguments are escaped just like those that replace a verb.
    EXPECT_EQ(LogText("field", {c.arg, 7}), "field " + c.shown + " 7");
  }
  // The pattern is the program's own and is kept as written.
  EXPECT_EQ(LogText("two\nlines %d", {2}), "two\nlines 2");
}

TEST(LogLine, Layout) {
  // 2026-03-04 05:06:07.089 local time
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026.
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  // Leaves it to mktime to find out whether daylight saving applies, so the hour stays 5 in the
  // machine's own zone.
  tm.tm_isdst = -1;
  auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(89);
  base::LogMessage msg{when, base::LogLevel::kInfo, "startup.cpp", 42, "hello"};
  EXPECT_EQ(base::FileLogLine(msg), "2026/03/04 05:06:07.089  [I] [startup.cpp:42]  hello\n");
  EXPECT_EQ(base::ConsoleLogLine(msg),
            "2026/03/04 05:06:07.089 \x1b[1;34m[I]\x1b[0m [startup.cpp:42]  hello\n");

  // An empty file name drops the whole position, line number included, and leaves two blanks
  // before the message.
  msg.file = "";
  msg.level = base::LogLevel::kCritical;
  EXPECT_EQ(base::FileLogLine(msg), "2026/03/04 05:06:07.089  [C]  hello\n");
  EXPECT_EQ(base::ConsoleLogLine(msg), "2026/03/04 05:06:07.089 \x1b[1;35m[C]\x1b[0m  hello\n");

  // Both tables are indexed by the numeric LogLevel, so reordering the enum breaks the loop below.
  const char* tags[] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
  const char* colours[] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};
  for (int level = 0; level < 8; ++level) {
    msg.level = static_cast<base::LogLevel>(level);
    EXPECT_EQ(base::ConsoleLogLine(msg), std::string("2026/03/04 05:06:07.089 \x1b[") +
                                             colours[level] + "m" + tags[level] +
                                             "\x1b[0m  hello\n");
  }
}

}  // namespace

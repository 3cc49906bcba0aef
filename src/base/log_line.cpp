/*
 * Turns one LogMessage into a finished line, plain for a file or coloured for a terminal. Both
 * builders begin with LogTimestamp, add the level's tag in their own form, and leave the place,
 * the text and the closing line feed to one shared helper, so the two layouts differ only between
 * stamp and place. No state is kept between calls.
 */
#include "base/log_line.h"

#include <ctime>

namespace base {
namespace {

// This table and the next are indexed by levelIndex, so their order must follow the values 0 to 7
// of LogLevel.
constexpr std::string_view kTags[] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
constexpr std::string_view kColours[] = {"1;37", "1;36", "1;35", "1;31",
                                         "1;33", "1;32", "1;34", "1;44"};

// Fills the buffer from the right, lowest digit first, so short values gain leading zeros: 5 at
// width 3 gives "005". The value must not be negative, and the width at most 8, the buffer's size.
void appendDigits(std::string& out, long value, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, width);
}

void appendPlaceAndText(std::string& out, const LogMessage& msg) {
  if (!msg.file.empty()) {
    out.push_back('[');
    out.append(msg.file);
    out.push_back(':');
    out.append(std::to_string(msg.line));
    out.append("] ");
  }
  out.push_back(' ');
  out.append(msg.text);
  out.push_back('\n');
}

// Clamps, since a number outside the enum cast to LogLevel would otherwise index past the tables.
int levelIndex(LogLevel level) {
  int i = static_cast<int>(level);
  return i < 0 ? 0 : (i > 7 ? 7 : i);
}

}  // namespace

std::string LogTimestamp(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out;
  out.reserve(23);
  appendDigits(out, tm.tm_year + 1900, 4);
  out.push_back('/');
  appendDigits(out, tm.tm_mon + 1, 2);
  out.push_back('/');
  appendDigits(out, tm.tm_mday, 2);
  out.push_back(' ');
  appendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  appendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  appendDigits(out, tm.tm_sec, 2);
  out.push_back('.');
  appendDigits(out, millis, 3);
  return out;
}

std::string FileLogLine(const LogMessage& msg) {
  std::string out = LogTimestamp(msg.when);
  out.reserve(out.size() + msg.text.size() + msg.file.size() + 20);
  out.append("  ");
  out.append(kTags[levelIndex(msg.level)]);
  out.push_back(' ');
  appendPlaceAndText(out, msg);
  return out;
}

std::string ConsoleLogLine(const LogMessage& msg) {
  std::string out = LogTimestamp(msg.when);
  out.reserve(out.size() + msg.text.size() + msg.file.size() + 32);
  out.append(" \x1b[");
  out.append(kColours[levelIndex(msg.level)]);
  out.push_back('m');
  out.append(kTags[levelIndex(msg.level)]);
  out.append("\x1b[0m ");
  appendPlaceAndText(out, msg);
  return out;
}

}  // namespace base

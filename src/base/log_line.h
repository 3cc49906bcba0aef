#pragma once
// The layout of one log line.
//   file:    "2026/12/15 13:04:05.123  [I] [main.cpp:42]  text\n"
//   console: "2026/12/15 13:04:05.123 \x1b[1;34m[I]\x1b[0m [main.cpp:42]  text\n"
// The time stamp is local time; the place and the blank after it are left out when the
// message carries no file name.

#include <string>

#include "base/log.h"

namespace base {

std::string FileLogLine(const LogMessage& msg);
std::string ConsoleLogLine(const LogMessage& msg);
// "yyyy/mm/dd hh:mm:ss.mmm" in local time.
std::string LogTimestamp(std::chrono::system_clock::time_point when);

}  // namespace base

#pragma once
// The process-wide logger: eight levels, a console writer present from process start and a
// file writer added by start-up. A message passes when its level is at most the logger's
// level and is handed to every writer in turn, synchronously, on the calling thread: when a
// logging call returns, its line has been written. Any thread may log; each writer
// serialises its own output. The writers, the level and the place setting are changed only
// on the main thread before serving starts.
//
// Message text: without arguments the pattern is the text as written, "%" included. With
// arguments, a pattern holding "%" is formatted (base::Format); otherwise each argument is
// appended after one blank.

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace base {

enum class LogLevel : int {
  kEmergency = 0,
  kAlert = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

// A pattern together with the place of the logging statement that wrote it.
struct LogSite {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogSite(
      const S& text,  // NOLINT: implicit, so that callers write plain patterns
      std::source_location where = std::source_location::current())
      : pattern(text), where(where) {}
  std::string_view pattern;
  std::source_location where;
};

// One message as the writers receive it.
struct LogMessage {
  std::chrono::system_clock::time_point when;
  LogLevel level;
  std::string_view file;  // base name of the source file; empty when places are off
  unsigned line;
  std::string_view text;
};

// Builds the message text of a logging call.
std::string LogText(std::string_view pattern, std::initializer_list<base::FormatArg> args);

bool LogEnabled(LogLevel level);
void WriteLog(LogLevel level, const LogSite& site, std::initializer_list<base::FormatArg> args);

template <class... A>
void Log(LogLevel level, LogSite site, const A&... args) {
  if (LogEnabled(level)) WriteLog(level, site, {base::FormatArg(args)...});
}
template <class... A>
void LogCritical(LogSite site, const A&... args) {
  Log(LogLevel::kCritical, site, args...);
}
template <class... A>
void LogError(LogSite site, const A&... args) {
  Log(LogLevel::kError, site, args...);
}
template <class... A>
void LogWarning(LogSite site, const A&... args) {
  Log(LogLevel::kWarning, site, args...);
}
template <class... A>
void LogInfo(LogSite site, const A&... args) {
  Log(LogLevel::kInfo, site, args...);
}
template <class... A>
void LogDebug(LogSite site, const A&... args) {
  Log(LogLevel::kDebug, site, args...);
}

// Set-up, main thread only, before serving.
void SetLogLevel(int level);
void SetLogFileLineNum(bool on);
base::Error AddLogFile(const std::string& filename);
void RemoveConsoleLog();

}  // namespace base

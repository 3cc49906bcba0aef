#include "base/log.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "base/console_log_writer.h"
#include "base/file_log_writer.h"
#include "base/text.h"

namespace base {
namespace {

struct Logger {
  int level = static_cast<int>(LogLevel::kDebug);
  bool file_line_num = true;
  std::vector<std::unique_ptr<LogWriter>> writers;

  Logger() { writers.push_back(std::make_unique<ConsoleLogWriter>()); }
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string LogText(std::string_view pattern, std::initializer_list<base::FormatArg> args) {
  if (args.size() == 0) return std::string(pattern);
  // Arguments may carry text from a request (a path, a member name, a database's message
  // quoting a value): their control characters are written as \xNN, so that no argument
  // can end the line and forge another, or reach a terminal as an escape sequence.
  std::vector<std::string> escaped;
  escaped.reserve(args.size());  // no reallocation: the arguments below view these texts
  std::vector<base::FormatArg> safe(args.begin(), args.end());
  for (base::FormatArg& arg : safe) {
    if (!HasControlCharacter(arg.text())) continue;
    escaped.push_back(EscapeControlCharacters(arg.text()));
    arg = base::FormatArg(escaped.back());
  }
  if (pattern.find('%') != std::string_view::npos) return base::Format(pattern, safe);
  std::string text(pattern);
  for (const auto& arg : safe) {
    text.push_back(' ');
    arg.AppendTo(text);
  }
  return text;
}

bool LogEnabled(LogLevel level) {
  return static_cast<int>(level) <= logger().level;
}

void WriteLog(LogLevel level, const LogSite& site, std::initializer_list<base::FormatArg> args) {
  Logger& log = logger();
  std::string text = LogText(site.pattern, args);
  LogMessage msg{std::chrono::system_clock::now(), level,
                 log.file_line_num ? baseName(site.where.file_name()) : std::string_view(),
                 site.where.line(), text};
  for (auto& writer : log.writers) {
    if (auto err = writer->Write(msg)) {
      std::fprintf(stderr, "unable to WriteMsg to adapter:%.*s,error:%s\n",
                   static_cast<int>(writer->Name().size()), writer->Name().data(),
                   err.detail().c_str());
    }
  }
}

void SetLogLevel(int level) {
  logger().level = level;
}

void SetLogFileLineNum(bool on) {
  logger().file_line_num = on;
}

base::Error AddLogFile(const std::string& filename) {
  auto writer = FileLogWriter::Open(filename);
  if (!writer.ok()) return writer.error();
  logger().writers.push_back(std::move(writer).value());
  return {};
}

void RemoveConsoleLog() {
  auto& writers = logger().writers;
  std::erase_if(writers, [](const auto& w) { return w->Name() == "console"; });
}

}  // namespace base

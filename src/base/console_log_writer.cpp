/*
 * Formats each message before taking the lock, so threads wait only for one another's output; the
 * write loop takes any descriptor and also serves the file log writer.
 */
#include "base/console_log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/log_line.h"

namespace base {

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::error_code(errno, std::generic_category()).message());
    }
    // After 10 of 25 bytes were written, the next pass sends the last 15.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error ConsoleLogWriter::Write(const LogMessage& msg) {
  std::string line = ConsoleLogLine(msg);
  std::lock_guard lock(mu_);
  return WriteAll(STDOUT_FILENO, line);
}

}  // namespace base

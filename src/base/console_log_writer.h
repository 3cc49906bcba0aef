#pragma once
// Writes coloured log lines to standard output, one write(2) per line under a mutex, so
// lines from different threads never interleave and nothing waits in a stdio buffer.

#include <mutex>

#include "base/log_writer.h"

namespace base {

class ConsoleLogWriter final : public LogWriter {
 public:
  std::string_view Name() const override { return "console"; }
  base::Error Write(const LogMessage& msg) override;

 private:
  std::mutex mu_;
};

// Writes all of `data` to `fd`, retrying short writes; the error names the system error.
base::Error WriteAll(int fd, std::string_view data);

}  // namespace base

#pragma once
// A destination of log lines. Write is called from any thread; each writer serialises its
// own output and reports a failure to write as an error.

#include <string_view>

#include "base/log.h"
#include "base/result.h"

namespace base {

class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual std::string_view Name() const = 0;  // "console" or "file"
  virtual base::Error Write(const LogMessage& msg) = 0;
};

}  // namespace base

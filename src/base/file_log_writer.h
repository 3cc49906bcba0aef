#pragma once
// Appends log lines to one file (logs/app.log at start-up). The file is opened for
// appending and created with mode 0660, its directory with mode 0770 when missing. Each
// line goes to the file with one write(2) under the writer's lock before Write returns.

#include <memory>
#include <mutex>
#include <string>

#include "base/log_writer.h"

namespace base {

class FileLogWriter final : public LogWriter {
 public:
  ~FileLogWriter() override;
  // Opens `filename`; the error names the path and the system error.
  static base::Result<std::unique_ptr<FileLogWriter>> Open(const std::string& filename);

  std::string_view Name() const override { return "file"; }
  base::Error Write(const LogMessage& msg) override;

 private:
  explicit FileLogWriter(std::string filename, int fd) : filename_(std::move(filename)), fd_(fd) {}

  std::string filename_;
  int fd_;
  std::mutex mu_;
};

}  // namespace base

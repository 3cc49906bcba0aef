#include "base/file_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/console_log_writer.h"
#include "base/log_line.h"

namespace base {
namespace {

constexpr mode_t kFilePerm = 0660;
constexpr auto kDirPerm = std::filesystem::perms(0770);

}  // namespace

FileLogWriter::~FileLogWriter() {
  ::close(fd_);
}

base::Result<std::unique_ptr<FileLogWriter>> FileLogWriter::Open(const std::string& filename) {
  std::filesystem::path dir = std::filesystem::path(filename).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return base::Error("mkdir " + dir.string() + ": " + ec.message());
      std::filesystem::permissions(dir, kDirPerm, ec);
    }
  }
  int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFilePerm);
  if (fd < 0) {
    return base::Error("open " + filename + ": " +
                       std::error_code(errno, std::generic_category()).message());
  }
  return std::unique_ptr<FileLogWriter>(new FileLogWriter(filename, fd));
}

base::Error FileLogWriter::Write(const LogMessage& msg) {
  std::string line = FileLogLine(msg);
  std::lock_guard lock(mu_);
  return WriteAll(fd_, line);
}

}  // namespace base

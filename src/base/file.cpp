/*
 * Reads a file in blocks of up to 64 KiB until read returns 0, so its size need not be known
 * beforehand.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace base {
namespace {

Error systemError(const char* op, const std::filesystem::path& path) {
  return Error(std::string(op) + " " + path.string() + ": " +
               std::error_code(errno, std::generic_category()).message());
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read before any data arrived is no failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which may overwrite errno.
      Error err = systemError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace base

// The messages file: read by path as start-up reads it, then every text formatted as the
// catalogue formats it, with fewer, as many and more arguments than verbs. The file lives
// in memory (memfd), reached through /proc/self/fd, so that a run costs no disk writes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "messages/catalogue.h"

namespace {

int openMemoryFile() {
  int fd = memfd_create("messages.json", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = openMemoryFile();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  auto texts = messages::loadFromFile(path);
  if (!texts.ok()) return 0;
  for (const auto& [lang, table] : texts.value()) {
    for (const auto& [key, text] : table) {
      (void)base::Format(text, {});
      (void)base::Format(text, {"products"});
      (void)base::Format(text, {"a", 42, -1LL, key, base::Error("detail")});
    }
  }
  return 0;
}

/*
 * Walks a directory tree and removes the matching entries that are too old, judging each by its
 * own lstat result and carrying on after a removal that fails.
 */
#include "base/old_log_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

namespace base {

int DeleteOldLogFiles(const std::filesystem::path& dir, std::string_view prefix,
                      std::string_view suffix, std::chrono::system_clock::duration max_age,
                      std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  const auto oldest_kept = now - max_age;
  int removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // An error in opening or advancing the walk ends it without a message, and the count so far is
  // returned; a missing directory gives 0.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // An entry aged exactly `max_age` is kept.
    if (modified >= oldest_kept) continue;
    std::error_code removing;
    // When the file has vanished meanwhile, remove returns false without an error, so it is
    // neither counted nor reported.
    if (fs::remove(path, removing)) {
      ++removed;
    } else if (removing) {
      std::fprintf(stderr, "Unable to delete old log '%s', error: %s\n", path.c_str(),
                   removing.message().c_str());
    }
  }
  return removed;
}

}  // namespace base

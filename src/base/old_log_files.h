#pragma once
// Deletion of old log files: under `dir` and every directory below it, each entry that is
// not a directory, whose name begins with `prefix` and ends with `suffix`, and whose last
// modification lies more than `max_age` before `now`, is removed. Symbolic links are
// judged and removed as links. A file that cannot be removed leaves one line on standard
// error, "Unable to delete old log '<path>', error: <reason>", and the others are still
// examined. Any thread may call it; it takes no lock of the log writers.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace base {

// Answers how many files were removed.
int DeleteOldLogFiles(const std::filesystem::path& dir, std::string_view prefix,
                      std::string_view suffix, std::chrono::system_clock::duration max_age,
                      std::chrono::system_clock::time_point now);

}  // namespace base

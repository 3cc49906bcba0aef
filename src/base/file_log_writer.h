#pragma once
// Appends log lines to one file (logs/app.log at start-up) and rotates it.
//
// The file is opened for appending, created with mode 0660 when missing, its directory
// with mode 0770 when that is missing. Opening takes the file's size and its number of
// lines ("\n" bytes) as the starting counters and notes the local day of the month. Before
// each line the writer checks whether the file must be rotated: the line counter has
// reached the most lines, the byte counter the largest size, or the local day differs from
// the one noted. Rotating renames the file to "<base>.<yyyy-mm-dd>.<nnn><suffix>" (for
// logs/app.log: logs/app.2026-01-31.001.log) with the date of the rotation and the first
// sequence number from 1 whose name is free, makes it read-only (0440), opens a fresh
// file, and asks the background thread to delete old files (old_log_files.h; files named
// like the base that end with the suffix). With every number taken the file stays open
// and keeps growing. A failed rotation leaves one line on standard error:
// FileLogWriter("<file>"): Rotate: <reason>, or "Rotate StartLogger: " when the fresh file
// could not be opened.
//
// A background thread rotates at each local midnight, even when nothing was written that
// day, and runs the deletions without the writer's lock.
//
// Threads: Write may be called from any thread. The rotation check runs under the shared
// side of the writer's read-write lock; a rotation and each append run under its exclusive
// side, as does the midnight rotation, so no line is split or written to a file while it
// is being renamed. Each line goes to the file with one write(2) before Write returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/log_writer.h"

namespace base {

// The rotation limits; start-up uses the defaults, tests smaller ones.
struct FileLogLimits {
  uint64_t max_size = 10485760;   // bytes
  uint64_t max_lines = 10000000;  // lines
  int max_files = 999;            // highest sequence number per date
  std::chrono::hours max_age{28 * 24};
};

class FileLogWriter final : public LogWriter {
 public:
  // Opens `filename`; the error names the path and the system's reason.
  static base::Result<std::unique_ptr<FileLogWriter>> Open(const std::string& filename,
                                                           FileLogLimits limits = {});
  // Stops the background thread, after a deletion it is running has finished.
  ~FileLogWriter() override;
  FileLogWriter(const FileLogWriter&) = delete;
  FileLogWriter& operator=(const FileLogWriter&) = delete;

  std::string_view Name() const override { return "file"; }
  base::Error Write(const LogMessage& msg) override;

  // Waits at most `limit` until the deletions of old files asked for so far have run;
  // false when they have not.
  bool WaitForDeletions(std::chrono::milliseconds limit);

 private:
  FileLogWriter(std::string filename, FileLogLimits limits);

  base::Error openFile(std::chrono::system_clock::time_point now);  // exclusive lock held
  bool rotationDue(int today) const;                                // either lock held
  base::Error rotate(std::chrono::system_clock::time_point now);    // exclusive lock held
  void background();

  const std::string filename_;
  const std::string base_;    // logs/app
  const std::string suffix_;  // .log
  const FileLogLimits limits_;

  mutable std::shared_mutex mu_;  // the file and its counters
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t lines_ = 0;
  int day_ = 0;  // local day of the month at opening

  // The background thread's work, under its own mutex, never held while taking mu_.
  std::mutex bg_mu_;
  std::condition_variable bg_wake_;
  std::condition_variable deletions_ran_;
  bool stop_ = false;
  std::chrono::system_clock::time_point midnight_;  // the next rotation by date
  uint64_t deletions_asked_ = 0;
  uint64_t deletions_done_ = 0;
  std::thread bg_;
};

// `text` in double quotes, with quotes, backslashes and control bytes escaped.
std::string QuoteText(std::string_view text);

}  // namespace base

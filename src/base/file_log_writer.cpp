/*
 * Keeps one descriptor open for appending, together with line, byte and day counters, and moves
 * the file aside when one of them calls for it. Open prepares the file before it starts the
 * thread; from then on Write and the background thread both reach rotate through the same check.
 * rotate normally ends in openFile, which renews the counters and the next midnight. The deletion
 * counters carry requests from rotate to the thread, and their completion back to
 * WaitForDeletions. Code that needs both locks takes mu_ first and bg_mu_ second.
 */
#include "base/file_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/console_log_writer.h"
#include "base/log_line.h"
#include "base/old_log_files.h"

namespace base {
namespace {

using Clock = std::chrono::system_clock;

constexpr mode_t kFilePerm = 0660;
constexpr mode_t kRotatedPerm = 0440;
constexpr auto kDirPerm = std::filesystem::perms(0770);

std::string systemReason(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// "<op> <path>: <reason>" for the current errno.
base::Error systemError(const char* op, const std::string& path) {
  // Call this directly after the failed system call, before another one can change errno.
  std::string text = op;
  text.append(" ").append(path).append(": ").append(systemReason(errno));
  return base::Error(std::move(text));
}

std::tm localTime(Clock::time_point when) {
  std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The next local midnight after `now`, plus 100 ns.
Clock::time_point nextMidnight(Clock::time_point now) {
  std::tm tm = localTime(now);
  // mktime normalises the date: 31 January becomes 32 January here and comes out as 1 February.
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at that midnight, which may differ from
  // now.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::nanoseconds(100);
}

void appendPadded(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  // With width 3, 7 becomes "007"; a value with more digits, such as 1000, is kept whole.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

// The name's base and suffix: "logs/app" and ".log"; the suffix is the text from the last
// "." of the file's own name, ".log" when it has none.
std::pair<std::string, std::string> splitName(const std::string& filename) {
  size_t slash = filename.rfind('/');
  size_t dot = filename.rfind('.');
  // A dot before the last slash belongs to a directory: "logs.d/app" has no suffix of its own and
  // gets ".log".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {filename, ".log"};
  }
  return {filename.substr(0, dot), filename.substr(dot)};
}

// The number of "\n" bytes in the file; 0 when it cannot be read.
uint64_t countLines(const std::string& filename) {
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t lines = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
  }
  ::close(fd);
  return lines;
}

// "<prefix><error's text>", appended rather than added to a temporary, which g++ 12 misreads
// at -O3 (a false -Wrestrict).
base::Error prefixed(const char* prefix, const base::Error& err) {
  std::string text = prefix;
  return base::Error(text.append(err.detail()));
}

void reportRotation(const std::string& filename, const base::Error& err) {
  std::fprintf(stderr, "FileLogWriter(%s): %s\n", QuoteText(filename).c_str(),
               err.detail().c_str());
}

}  // namespace

std::string QuoteText(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up are not negative; they are copied unchanged,
  // which keeps UTF-8 text readable.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The high four bits come first: byte 0x1b is written as \x1b.
          out.append("\\x").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// base_ and suffix_ are computed from filename_, so filename_ must stay declared before them in
// the class.
FileLogWriter::FileLogWriter(std::string filename, FileLogLimits limits)
    : filename_(std::move(filename)),
      base_(splitName(filename_).first),
      suffix_(splitName(filename_).second),
      limits_(limits) {}

FileLogWriter::~FileLogWriter() {
  {
    // Setting the flag under the lock keeps the thread from missing the wake-up between its check
    // of stop_ and its wait.
    std::lock_guard lock(bg_mu_);
    stop_ = true;
  }
  bg_wake_.notify_all();
  // Not joinable when Open failed before the thread was started.
  if (bg_.joinable()) bg_.join();
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<FileLogWriter>> FileLogWriter::Open(const std::string& filename,
                                                                 FileLogLimits limits) {
  std::unique_ptr<FileLogWriter> writer(new FileLogWriter(filename, limits));
  {
    std::unique_lock lock(writer->mu_);
    if (auto err = writer->openFile(Clock::now())) return err;
  }
  try {
    // Started last, since the thread reads midnight_, which openFile has just set.
    writer->bg_ = std::thread([w = writer.get()] { w->background(); });
  } catch (const std::exception& e) {
    return base::Error("start the thread of " + filename + ": " + e.what());
  }
  return writer;
}

base::Error FileLogWriter::openFile(Clock::time_point now) {
  std::filesystem::path dir = std::filesystem::path(filename_).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        std::string text = "mkdir ";
        return base::Error(text.append(dir.string()).append(": ").append(ec.message()));
      }
      std::filesystem::permissions(dir, kDirPerm, ec);
    }
  }
  struct stat st {};
  // Asked before the open, because O_CREAT leaves no sign of whether the file was already there.
  const bool existed = ::stat(filename_.c_str(), &st) == 0;
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFilePerm);
  if (fd < 0) return systemError("open", filename_);
  // The mode given to open is narrowed by the umask; a new log file gets exactly 0660.
  if (!existed) (void)::fchmod(fd, kFilePerm);
  if (::fstat(fd, &st) != 0) {
    base::Error err = systemError("stat", filename_);
    ::close(fd);
    return err;
  }
  // The members change only once nothing can fail any more; after an error fd_ stays -1 and the
  // old counters remain.
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  // Counting reads the whole file, so an empty one skips it.
  lines_ = size_ > 0 ? countLines(filename_) : 0;
  day_ = localTime(now).tm_mday;
  {
    std::lock_guard lock(bg_mu_);
    midnight_ = nextMidnight(now);
  }
  bg_wake_.notify_all();
  return {};
}

// The counters are compared before a line is added, so a file may pass its limit by one line: with
// max_size 100 and 99 bytes present, a 50-byte line still goes in, and the next one rotates.
bool FileLogWriter::rotationDue(int today) const {
  return lines_ >= limits_.max_lines || size_ >= limits_.max_size || today != day_;
}

base::Error FileLogWriter::rotate(Clock::time_point now) {
  base::Error err;
  struct stat st {};
  // When the name is gone, for instance because the file was removed, there is nothing to rename
  // and only a fresh file is opened.
  if (::lstat(filename_.c_str(), &st) != 0) {
    err = prefixed("Rotate: ", systemError("lstat", filename_));
  } else {
    std::tm tm = localTime(now);
    std::string date;
    appendPadded(date, tm.tm_year + 1900, 4);
    date.push_back('-');
    appendPadded(date, tm.tm_mon + 1, 2);
    date.push_back('-');
    appendPadded(date, tm.tm_mday, 2);
    std::string name;
    bool free = false;
    for (int n = 1; n <= limits_.max_files && !free; ++n) {
      name = base_;
      name.append(".").append(date).append(".");
      appendPadded(name, n, 3);
      name.append(suffix_);
      // Only ENOENT counts as free, since rename would replace an existing file. With 001 and 002
      // present the name gets 003; lstat makes a dangling symbolic link count as taken too.
      free = ::lstat(name.c_str(), &st) != 0 && errno == ENOENT;
    }
    // Returns while fd_ is still open, so the caller can go on appending; the counters stay as
    // they were and the next Write tries again.
    if (!free) {
      std::string text = "Rotate: Cannot find free log number to rename ";
      return base::Error(text.append(filename_));
    }
    ::close(fd_);
    fd_ = -1;
    if (::rename(filename_.c_str(), name.c_str()) != 0) {
      err = prefixed("Rotate: ", systemError("rename", filename_));
    } else if (::chmod(name.c_str(), kRotatedPerm) != 0) {
      err = prefixed("Rotate: ", systemError("chmod", name));
    }
  }
  // Still open here only when lstat failed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Runs even after a failed rename; the old file is then opened again and its counters are taken
  // afresh.
  base::Error opened = openFile(now);
  {
    std::lock_guard lock(bg_mu_);
    ++deletions_asked_;
  }
  bg_wake_.notify_all();
  // A failure to reopen hides an earlier rename or chmod error, as it leaves no file to write to.
  if (opened) return prefixed("Rotate StartLogger: ", opened);
  return err;
}

base::Error FileLogWriter::Write(const LogMessage& msg) {
  std::string line = FileLogLine(msg);
  const Clock::time_point now = Clock::now();
  const int today = localTime(now).tm_mday;
  bool due = false;
  {
    std::shared_lock lock(mu_);
    due = rotationDue(today);
  }
  // A shared lock cannot be upgraded, so it is released first and the exclusive one taken
  // separately.
  std::unique_lock lock(mu_);
  // Another thread may have rotated between the two locks.
  if (due && rotationDue(today)) {
    // A failed rotation is only reported; the line is still written if a file is open.
    if (auto err = rotate(now)) reportRotation(filename_, err);
  }
  if (fd_ < 0) return base::Error(filename_ + " is not open");
  if (auto err = WriteAll(fd_, line)) return err;
  ++lines_;
  size_ += line.size();
  return {};
}

bool FileLogWriter::WaitForDeletions(std::chrono::milliseconds limit) {
  std::unique_lock lock(bg_mu_);
  return deletions_ran_.wait_for(lock, limit, [&] { return deletions_done_ == deletions_asked_; });
}

void FileLogWriter::background() {
  std::unique_lock lock(bg_mu_);
  while (!stop_) {
    if (deletions_done_ < deletions_asked_) {
      // One pass serves all requests made up to now: with 3 asked and 0 done it sets done to 3. A
      // request arriving during the pass raises deletions_asked_ above this copy and causes
      // another.
      const uint64_t asked = deletions_asked_;
      // Released while files are deleted, because rotate needs bg_mu_ while holding mu_ and would
      // otherwise hold up writers.
      lock.unlock();
      const std::string prefix = std::filesystem::path(base_).filename().string();
      std::filesystem::path dir = std::filesystem::path(filename_).parent_path();
      DeleteOldLogFiles(dir.empty() ? "." : dir, prefix, suffix_, limits_.max_age, Clock::now());
      lock.lock();
      deletions_done_ = asked;
      deletions_ran_.notify_all();
      continue;
    }
    const Clock::time_point midnight = midnight_;
    if (Clock::now() < midnight) {
      // Woken early by a new midnight, a deletion, the end, or a change of the clock.
      bg_wake_.wait_until(lock, midnight);
      // Starts over, so stop_, the requests and midnight_ are all looked at again whatever ended
      // the wait.
      continue;
    }
    // Released before mu_ is taken: rotate locks in the opposite order, and holding both here
    // could deadlock.
    lock.unlock();
    {
      std::unique_lock file_lock(mu_);
      const Clock::time_point now = Clock::now();
      // A Write just after midnight may have rotated already; day_ then matches and nothing is
      // done.
      if (rotationDue(localTime(now).tm_mday)) {
        if (auto err = rotate(now)) reportRotation(filename_, err);
      }
    }
    // If midnight_ stayed in the past, the loop would come straight back here without waiting.
    lock.lock();
    // Unless the rotation opened the file again and so set the next midnight already.
    if (midnight_ == midnight) midnight_ = nextMidnight(Clock::now());
  }
}

}  // namespace base

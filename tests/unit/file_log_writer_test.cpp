// The log file writer: rotation by size and by lines with sequence numbers per date, a file
// left over from an earlier run counted towards the limits, the permissions of new and
// rotated files, and the deletion of old files after a rotation.

#include "base/file_log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "temp_dir.h"

namespace {

using base::FileLogLimits;
using base::FileLogWriter;
using testing_support::TempDir;

// Today's date as rotated file names carry it.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string rotatedName(int n) {
  char seq[8];
  std::snprintf(seq, sizeof seq, "%03d", n);
  std::string name = "logs/app.";
  return name.append(today()).append(".").append(seq).append(".log");
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// "line" and `n`, appended rather than added to a temporary, which g++ 12 misreads at -O3.
std::string line(int n) {
  std::string text = "line";
  return text.append(std::to_string(n));
}

// Writes a message whose file line is exactly `text` after the time stamp and tag.
void write(FileLogWriter& w, const std::string& text) {
  base::LogMessage msg{std::chrono::system_clock::now(), base::LogLevel::kInfo, "", 0, text};
  ASSERT_FALSE(w.Write(msg)) << text;
}

std::unique_ptr<FileLogWriter> open(const TempDir& dir, FileLogLimits limits) {
  auto w = FileLogWriter::Open((dir.path() / "logs/app.log").string(), limits);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().detail());
  return w.ok() ? std::move(w).value() : nullptr;
}

// Each line is 23 + 2 + 3 + 2 + 6 + 1 = 37 bytes ("yyyy/mm/dd hh:mm:ss.mmm  [I]  lineNN\n").
constexpr size_t kLine = 37;

TEST(FileLogWriter, RotatesBySizeWithSequenceNumbersOfTheDay) {
  TempDir dir;
  auto w = open(dir, {.max_size = 100});
  ASSERT_TRUE(w);
  EXPECT_EQ(modeOf(dir.path() / "logs"), 0770u);
  EXPECT_EQ(modeOf(dir.path() / "logs/app.log"), 0660u);
  // Three lines reach 111 bytes, past 100 by less than one line; the fourth rotates first.
  for (int i = 10; i < 17; ++i) write(*w, line(i));

  std::string first = dir.Read(rotatedName(1)), second = dir.Read(rotatedName(2));
  EXPECT_EQ(first.size(), 3 * kLine);
  EXPECT_NE(first.find("line10\n"), std::string::npos);
  EXPECT_NE(first.find("line12\n"), std::string::npos);
  EXPECT_EQ(second.size(), 3 * kLine);
  EXPECT_NE(second.find("line13\n"), std::string::npos);
  EXPECT_EQ(dir.Read("logs/app.log").size(), kLine);
  EXPECT_NE(dir.Read("logs/app.log").find("line16\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / rotatedName(3)));
  EXPECT_EQ(modeOf(dir.path() / rotatedName(1)), 0440u);
  EXPECT_EQ(modeOf(dir.path() / "logs/app.log"), 0660u);
}

// A file from an earlier run is appended to, and its bytes and lines count: the limit is
// reached after fewer lines than in a fresh file.
TEST(FileLogWriter, FileLeftOverFromAnEarlierRunCounts) {
  struct Case {
    const char* name;
    FileLogLimits limits;
    std::string earlier;
    int lines_before_rotation;  // lines this run writes before the one that rotates
  };
  const Case cases[] = {
      {"size", {.max_size = 100}, std::string(80, 'x') + "\n", 1},  // 81 + 37 = 118
      {"lines", {.max_lines = 4}, "a\nb\nc\n", 1},                  // 3 + 1 = 4
      {"nothing left", {.max_lines = 4}, "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.earlier.empty()) dir.Write("logs/app.log", c.earlier);
    auto w = open(dir, c.limits);
    ASSERT_TRUE(w);
    for (int i = 0; i < c.lines_before_rotation; ++i) write(*w, line(10 + i));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / rotatedName(1)));
    write(*w, "last00");
    std::string rotated = dir.Read(rotatedName(1));
    EXPECT_TRUE(rotated.starts_with(c.earlier)) << rotated;
    EXPECT_EQ(rotated.size(), c.earlier.size() + c.lines_before_rotation * kLine);
    EXPECT_NE(dir.Read("logs/app.log").find("last00\n"), std::string::npos);
  }
}

// With every sequence number of the day taken, the file stays and keeps growing.
TEST(FileLogWriter, NoFreeNumberKeepsTheFile) {
  TempDir dir;
  dir.Write(rotatedName(1), "one\n");
  dir.Write(rotatedName(2), "two\n");
  auto w = open(dir, {.max_size = 50, .max_files = 2});
  ASSERT_TRUE(w);
  testing::internal::CaptureStderr();
  for (int i = 10; i < 14; ++i) write(*w, line(i));
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir.Read("logs/app.log").size(), 4 * kLine);
  EXPECT_EQ(dir.Read(rotatedName(1)), "one\n");
  const std::string file = (dir.path() / "logs/app.log").string();
  const std::string expected = "FileLogWriter(\"" + file +
                               "\"): Rotate: Cannot find free log number to rename " + file + "\n";
  EXPECT_EQ(errors, expected + expected);  // the third and the fourth line tried
}

// After a rotation, files named like the log that were last changed more than 28 days ago
// go, in the log's folder and below it; the others stay.
TEST(FileLogWriter, RotationDeletesOldFiles) {
  TempDir dir;
  struct File {
    const char* path;
    int age_days;
    bool stays;
  };
  const File files[] = {
      {"logs/app.2020-01-01.001.log", 29, false},
      {"logs/app.log.log", 40, false},
      {"logs/archive/app.2019-05-05.003.log", 100, false},
      {"logs/app.2020-01-02.001.log", 27, true},  // not old enough
      {"logs/app.2020-01-03.001.txt", 60, true},  // another suffix
      {"logs/other.2020-01-01.001.log", 60, true},
  };
  for (const File& f : files) {
    auto path = dir.Write(f.path, "old\n");
    std::time_t then = std::time(nullptr) - f.age_days * 86400;
    utimbuf times{then, then};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  auto w = open(dir, {.max_size = 10});
  ASSERT_TRUE(w);
  write(*w, "line10");
  for (const File& f : files) EXPECT_TRUE(std::filesystem::exists(dir.path() / f.path)) << f.path;
  write(*w, "line11");  // rotates
  ASSERT_TRUE(w->WaitForDeletions(std::chrono::seconds(10)));
  for (const File& f : files) {
    EXPECT_EQ(std::filesystem::exists(dir.path() / f.path), f.stays) << f.path;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / rotatedName(1)));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs/app.log"));
}

TEST(FileLogWriter, QuoteText) {
  EXPECT_EQ(base::QuoteText("logs/app.log"), "\"logs/app.log\"");
  EXPECT_EQ(base::QuoteText("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
}

}  // namespace

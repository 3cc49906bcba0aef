#pragma once
// The INI configuration file and its typed reads.
//
// Guarantees of the reader: a leading UTF-8 byte-order mark is skipped; lines are trimmed;
// "#" and ";" start comments; "[name]" opens a section (lower-cased); "key = value" is split
// at the first "=", key lower-cased, a value starting with a double quote loses all leading
// and trailing quotes, and a value of the whole form "${VAR}" or "${VAR||fallback}" is
// expanded from the environment; "include path" (two words, no "=") merges another file,
// relative to the including file's directory, overwriting keys already read. Keys before
// the first section belong to "default". Any other line makes the file unreadable.
//
// Lookups match keys in any case and try the section named after the run mode first, then
// "default". A Config is read once by start-up, which turns it into typed settings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace app {

class Config {
 public:
  // Reads and parses the file at `path`. The error detail is the text to show on standard
  // error: "read the content error: ..." for an unreadable line, the system's error for a
  // file that cannot be opened.
  static base::Result<Config> LoadFile(const std::filesystem::path& path);
  // Parses `text`; includes are resolved against `dir`.
  static base::Result<Config> Parse(std::string_view text, const std::filesystem::path& dir);

  // Text read: the value, or empty when absent. The run-mode value wins when non-empty.
  std::string String(std::string_view key) const;
  // Integer read: a decimal integer with an optional sign; anything else is not set.
  std::optional<long long> Int(std::string_view key) const;
  // Boolean read: the usual spellings of true and false; anything else is not set.
  std::optional<bool> Bool(std::string_view key) const;

  // The value of "runmode" as written in the default section; empty when absent.
  const std::string& RunMode() const { return run_mode_; }

 private:
  using Section = std::unordered_map<std::string, std::string>;

  base::Error parseInto(std::string_view text, const std::filesystem::path& dir, int depth);
  const std::string* find(std::string_view section, std::string_view key) const;
  void settle();  // fixes the run mode once parsing is complete

  std::unordered_map<std::string, Section> data_;
  std::string run_mode_;
  std::string mode_section_ = "prod";
};

// Expands a value of the whole form "${NAME}" or "${NAME||fallback}"; other values are
// returned as written.
std::string ExpandValueEnv(std::string_view value);

// Reads a boolean spelling; not set for anything but the accepted spellings.
std::optional<bool> ParseBool(std::string_view s);

// conf/app.conf in the working directory, else beside the executable; none when neither
// exists.
std::optional<std::filesystem::path> FindConfigFile();

}  // namespace app

/*
 * Reads INI-style text into a map of sections and keys, then answers typed lookups from it.
 * Parsing lower-cases section names and keys, expands environment references and merges included
 * files in place. Only once the whole text is in does settle pick the run mode's section, which
 * String, Int and Bool try before the default one. A lookup made before settle would not know
 * which section to prefer.
 */
#include "app/config.h"

#include <cstdlib>

#include "base/file.h"
#include "base/text.h"

namespace app {
namespace {

constexpr std::string_view kDefaultSection = "default";
constexpr int kMaxIncludeDepth = 32;  // a file that includes itself must not recurse forever

}  // namespace

// Expands only a value that is one reference from end to end; anything else comes back unchanged.
// In "${PORT||8080}" the bars start at index 6, so the name is the four characters from 2, "PORT",
// and the fallback is "8080".
std::string ExpandValueEnv(std::string_view value) {
  if (value.size() < 3 || value[0] != '$' || value[1] != '{' || value.back() != '}') {
    return std::string(value);
  }
  std::string_view name;
  std::string_view fallback;
  for (size_t i = 2; i < value.size(); ++i) {
    if (value[i] == '|' && i + 1 < value.size() && value[i + 1] == '|') {
      name = value.substr(2, i - 2);
      fallback = value.substr(i + 2, value.size() - 1 - (i + 2));
      break;
    }
    if (value[i] == '}') {
      name = value.substr(2, i - 2);
      break;
    }
  }
  const char* env = std::getenv(std::string(name).c_str());
  // A variable set to nothing counts as unset, so the fallback applies, or an empty string when
  // there is none.
  if (env != nullptr && *env != '\0') return env;
  return std::string(fallback);
}

std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t",   "T",   "true", "TRUE", "True", "y",
                                               "Y", "yes", "YES", "Yes",  "on",   "ON",   "On"};
  static constexpr std::string_view kFalse[] = {"0", "f",  "F",  "false", "FALSE", "False", "n",
                                                "N", "no", "NO", "No",    "off",   "OFF",   "Off"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

base::Result<Config> Config::LoadFile(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  return Parse(text.value(), path.parent_path());
}

base::Result<Config> Config::Parse(std::string_view text, const std::filesystem::path& dir) {
  Config config;
  if (auto err = config.parseInto(text, dir, 0)) return err;
  config.settle();
  return config;
}

// An empty Error means success. Keys before the first header go to the default section, and a
// repeated key keeps its last value.
base::Error Config::parseInto(std::string_view text, const std::filesystem::path& dir, int depth) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section(kDefaultSection);
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string_view line = base::Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = base::ToLower(line.substr(1, line.size() - 2));
      data_[section];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      std::string lowered = base::ToLower(line);
      auto words = base::Fields(lowered);
      if (words.size() == 2 && words[0] == "include") {
        std::string_view target = words[1];
        while (!target.empty() && target.front() == '"') target.remove_prefix(1);
        while (!target.empty() && target.back() == '"') target.remove_suffix(1);
        std::filesystem::path other(target);
        if (other.is_relative()) other = dir / other;
        if (depth >= kMaxIncludeDepth) {
          return base::Error("include nesting deeper than " + std::to_string(kMaxIncludeDepth) +
                             " files at " + other.string());
        }
        auto included = base::ReadFile(other);
        if (!included.ok()) return included.error();
        // The included file is parsed on its own, so it starts in the default section and leaves
        // the current one here unchanged. Its keys replace those read so far, and later lines here
        // replace them in turn.
        Config sub;
        if (auto err = sub.parseInto(included.value(), other.parent_path(), depth + 1)) return err;
        for (auto& [name, keys] : sub.data_) {
          for (auto& [k, v] : keys) data_[name][k] = std::move(v);
        }
        continue;
      }
      return base::Error("read the content error: \"" + std::string(line) + "\", should key = val");
    }
    std::string key = base::ToLower(base::Trim(line.substr(0, eq)));
    std::string_view value = base::Trim(line.substr(eq + 1));
    if (!value.empty() && value.front() == '"') {
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    }
    // Quotes are already off, so a quoted reference is expanded too.
    data_[section][key] = ExpandValueEnv(value);
  }
  return {};
}

// Runs after all includes are merged, because any of them may set runmode. Only the default
// section's runmode counts.
void Config::settle() {
  if (const std::string* mode = find(kDefaultSection, "runmode")) run_mode_ = *mode;
  mode_section_ = base::ToLower(run_mode_.empty() ? std::string_view("prod") : run_mode_);
}

// The section must already be in lower case; only the key is lowered here. The pointer refers into
// the stored data.
const std::string* Config::find(std::string_view section, std::string_view key) const {
  auto s = data_.find(std::string(section));
  if (s == data_.end()) return nullptr;
  auto k = s->second.find(base::ToLower(key));
  return k == s->second.end() ? nullptr : &k->second;
}

// An empty value in the run mode's section does not hide the default one.
std::string Config::String(std::string_view key) const {
  if (const std::string* v = find(mode_section_, key); v != nullptr && !v->empty()) return *v;
  if (const std::string* v = find(kDefaultSection, key)) return *v;
  return {};
}

// A value that is no integer is passed over as well: "abc" under [dev] with 8080 in the default
// section gives 8080.
std::optional<long long> Config::Int(std::string_view key) const {
  if (const std::string* v = find(mode_section_, key)) {
    if (auto n = base::ParseInt(*v)) return n;
  }
  if (const std::string* v = find(kDefaultSection, key)) return base::ParseInt(*v);
  return std::nullopt;
}

std::optional<bool> Config::Bool(std::string_view key) const {
  if (const std::string* v = find(mode_section_, key)) {
    if (auto b = ParseBool(*v)) return b;
  }
  if (const std::string* v = find(kDefaultSection, key)) return ParseBool(*v);
  return std::nullopt;
}

// The working directory wins over the executable's. The error-code overloads make a failed check
// count as not found instead of throwing.
std::optional<std::filesystem::path> FindConfigFile() {
  const std::filesystem::path relative = std::filesystem::path("conf") / "app.conf";
  std::error_code ec;
  if (std::filesystem::exists(relative, ec)) return relative;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto beside = exe.parent_path() / relative;
  if (std::filesystem::exists(beside, ec)) return beside;
  return std::nullopt;
}

}  // namespace app

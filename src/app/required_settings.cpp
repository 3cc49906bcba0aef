/*
 * Reads settings that must not be empty, and replaces a value that is wholly an environment
 * reference by its variable.
 */
#include "app/required_settings.h"

#include <cstdlib>

#include "base/log.h"

namespace app {

std::optional<std::string> mustConfig(const Config& config, const messages::Catalogue& text,
                                      std::string_view key) {
  std::string value = config.String(key);
  if (value.empty()) {
    base::LogCritical(text.Tf("log_missing_config", key));
    return std::nullopt;
  }
  return resolveEnv(value);
}

std::string resolveEnv(std::string_view value) {
  if (value.size() >= 2 && value.substr(0, 2) == "${" && value.back() == '}') {
    // "${DB}" has 5 characters, so the name is the 2 from position 2.
    std::string name(value.substr(2, value.size() - 3));
    const char* env = std::getenv(name.c_str());
    if (env != nullptr && *env != '\0') return env;
  }
  return std::string(value);
}

}  // namespace app

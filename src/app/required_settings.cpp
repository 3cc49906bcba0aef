#include "app/required_settings.h"

#include <cstdlib>

#include "app/config.h"
#include "base/log.h"
#include "messages/catalogue.h"

namespace app {

using base::AddLogFile;
using base::LogCritical;
using base::LogInfo;
using base::RemoveConsoleLog;
using base::SetLogFileLineNum;
using base::SetLogLevel;

std::optional<std::string> mustConfig(std::string_view key) {
  std::string value = Settings().String(key);
  if (value.empty()) {
    LogCritical(messages::Tf("log_missing_config", key));
    return std::nullopt;
  }
  return resolveEnv(value);
}

std::string resolveEnv(std::string_view value) {
  if (value.size() >= 2 && value.substr(0, 2) == "${" && value.back() == '}') {
    std::string name(value.substr(2, value.size() - 3));
    const char* env = std::getenv(name.c_str());
    if (env != nullptr && *env != '\0') return env;
  }
  return std::string(value);
}

}  // namespace app

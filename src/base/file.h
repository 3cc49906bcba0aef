#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace base {

// The whole content of a file. The error reads "open <path>: <system error>".
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace base

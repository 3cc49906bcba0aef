#pragma once
// Reads of settings that start-up cannot do without.

#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "messages/catalogue.h"

namespace app {

// A required setting: its text read passed through resolveEnv. When the text read is empty,
// logs the critical missing-setting line naming `key` and answers nothing; the caller then
// ends start-up with status 1. Never answers an empty text.
std::optional<std::string> mustConfig(const Config& config, const messages::Catalogue& text,
                                      std::string_view key);

// A value of the whole form "${NAME}" whose variable is set and non-empty reads as that
// variable; every other value is returned unchanged.
std::string resolveEnv(std::string_view value);

}  // namespace app

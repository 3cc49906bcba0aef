#pragma once
// The published tables, by name as written in the table definitions file (compared
// exactly). Filled once by LoadTablesFromFile on the main thread during start-up and read
// without locks by every request thread afterwards.

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "models/model_config.h"

namespace models {

using RegistryMap =
    std::unordered_map<std::string, ModelConfig, messages::TextHash, std::equal_to<>>;

// Reads the table definitions file at `path` and adds one entry per table. On failure the
// registry is left as it was and the error reads "nu pot citi fisierul de tabele '<path>':
// <system error>" or "format JSON invalid in '<path>': <parser error>".
base::Error LoadTablesFromFile(const std::string& path);

// Parses table definitions text; `path` only names the file in errors.
base::Result<RegistryMap> ParseTables(std::string_view text, const std::string& path);

// The entry for `table`, or nullptr.
const ModelConfig* FindTable(std::string_view table);
size_t TableCount();

}  // namespace models

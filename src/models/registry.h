#pragma once
// The published tables, by name as written in the table definitions file (compared
// exactly). A Registry is a value: loaded once at start-up and only read afterwards, from
// any thread, without locks.

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "models/model_config.h"

namespace models {

using RegistryMap = std::unordered_map<std::string, ModelConfig, base::TextHash, std::equal_to<>>;

class Registry {
 public:
  Registry() = default;
  explicit Registry(RegistryMap tables) : tables_(std::move(tables)) {}

  // The entry for `table`, or nullptr.
  const ModelConfig* Find(std::string_view table) const {
    auto it = tables_.find(table);
    return it == tables_.end() ? nullptr : &it->second;
  }
  size_t size() const { return tables_.size(); }
  // Every entry, in no particular order.
  const RegistryMap& tables() const { return tables_; }

  // Makes `columns` of `table`, when it is published, columns that listings may neither
  // filter nor sort on. For start-up, before the registry is shared.
  void MarkSecret(std::string_view table, std::initializer_list<std::string_view> columns) {
    auto it = tables_.find(table);
    if (it == tables_.end()) return;
    for (std::string_view c : columns) {
      if (!c.empty()) it->second.SecretFields.emplace(c);
    }
  }

 private:
  RegistryMap tables_;
};

// Reads the table definitions file at `path`, one entry per table. The error reads "nu pot
// citi fisierul de tabele '<path>': <system error>" or "format JSON invalid in '<path>':
// <parser error>".
base::Result<Registry> LoadTablesFromFile(const std::string& path);

// Parses table definitions text; `path` only names the file in errors.
base::Result<RegistryMap> ParseTables(std::string_view text, const std::string& path);

}  // namespace models

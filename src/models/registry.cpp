#include "models/registry.h"

#include "base/file.h"

namespace models {
namespace {

RegistryMap& registry() {
  static RegistryMap tables;
  return tables;
}

}  // namespace

base::Error LoadTablesFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    return base::Error("nu pot citi fisierul de tabele '" + path + "': " + text.error().detail());
  }
  auto tables = ParseTables(text.value(), path);
  if (!tables.ok()) return tables.error();
  for (auto& [name, config] : tables.value()) registry().insert_or_assign(name, std::move(config));
  return {};
}

const ModelConfig* FindTable(std::string_view table) {
  auto it = registry().find(table);
  return it == registry().end() ? nullptr : &it->second;
}

size_t TableCount() {
  return registry().size();
}

}  // namespace models

/*
 * Reads the table definitions file, has ParseTables decode its text and wraps the map in a
 * Registry.
 */
#include "models/registry.h"

#include "base/file.h"

namespace models {

base::Result<Registry> LoadTablesFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    return base::Error("nu pot citi fisierul de tabele '" + path + "': " + text.error().detail());
  }
  auto tables = ParseTables(text.value(), path);
  // Returned unchanged, since ParseTables already names the path.
  if (!tables.ok()) return tables.error();
  return Registry(std::move(tables).value());
}

}  // namespace models

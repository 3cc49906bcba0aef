// The table definitions file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/registry.h"

// A definitions text that parses must give every table looked up here a primary key column, or the
// run traps. The secret columns are marked first, so the lookups see the registry after that
// change.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tables = models::ParseTables(text, "tables.json");
  if (!tables.ok()) return 0;
  models::Registry registry(std::move(tables).value());
  registry.MarkSecret("users", {"parola", "salt", ""});
  for (std::string_view name : {"users", "products", ""}) {
    if (const models::ModelConfig* m = registry.Find(name)) {
      if (m->PKColumn.empty()) __builtin_trap();
    }
  }
  return 0;
}

#pragma once
// The description of one published table, taken from the table definitions file.

#include <string>
#include <vector>

#include "base/text.h"

namespace models {

using base::NameSet;

struct ModelConfig {
  std::vector<std::string> Columns;  // as written: order and repetitions kept
  NameSet AllowedFields;             // names in "columns"
  NameSet HiddenFields;              // never returned to clients
  NameSet LockedFields;              // an update may not change them
  NameSet SecretFields;  // never filtered or sorted on: the user table's digest and salt
  std::string PKColumn = "id_";
  bool AllowPost = false;
  bool AllowPut = false;
  bool AllowDelete = false;
};

}  // namespace models

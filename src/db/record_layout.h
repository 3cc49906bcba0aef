#pragma once
// How the cells of a result row become the members of a Record: one member per distinct
// column name, the later column winning when a name repeats, listed in ascending byte
// order of the names (the order in which replies write members). Computed once per
// statement from its column names, then applied to every row.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace db {

struct RecordMember {
  std::string_view name;  // views the column names passed to MakeRecordLayout
  size_t cell;            // index of the cell that holds the value
};

std::vector<RecordMember> MakeRecordLayout(std::span<const std::string> columns);

}  // namespace db

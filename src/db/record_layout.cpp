#include "db/record_layout.h"

#include <algorithm>

namespace db {

std::vector<RecordMember> MakeRecordLayout(std::span<const std::string> columns) {
  std::vector<RecordMember> members;
  members.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) members.push_back({columns[i], i});
  // A stable sort keeps equal names in column order, so the last of each run is the later
  // column, which wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const RecordMember& a, const RecordMember& b) { return a.name < b.name; });
  std::vector<RecordMember> unique;
  unique.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

}  // namespace db

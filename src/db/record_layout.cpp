#include "db/record_layout.h"

#include <algorithm>

namespace db {

std::vector<RecordMember> MakeRecordLayout(std::span<const std::string> columns) {
  std::vector<RecordMember> members;
  members.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) members.push_back({columns[i], i});
  // Equal names are ordered by column, so the last of each run is the later column, which
  // wins. (A stable sort would order them the same, but takes a buffer of its own.)
  std::sort(members.begin(), members.end(), [](const RecordMember& a, const RecordMember& b) {
    const int order = a.name.compare(b.name);
    return order != 0 ? order < 0 : a.cell < b.cell;
  });
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    members[kept++] = members[i];
  }
  members.resize(kept);
  return members;
}

}  // namespace db

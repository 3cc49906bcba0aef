#include "controllers/record_sink.h"

namespace controllers {

void RecordSink::Columns(std::span<const std::string> names) {
  members_.clear();
  members_.reserve(names.size());
  const bool hides = !hidden_.empty();
  for (const db::RecordMember& m : db::MakeRecordLayout(names)) {
    if (hides && hidden_.contains(m.name)) continue;
    Member& member = members_.emplace_back();
    base::AppendJsonString(member.key, m.name);
    member.cell = m.cell;
  }
}

void RecordSink::Row(std::span<const db::Cell> cells) {
  if (rows_ >= max_rows_) return;
  ++rows_;
  writer_.BeginObject();
  for (const Member& m : members_) {
    writer_.QuotedKey(m.key);
    const db::Cell& cell = cells[m.cell];
    if (cell.null) {
      writer_.Null();
    } else {
      writer_.String(cell.text);
    }
  }
  writer_.EndObject();
}

}  // namespace controllers

#include "controllers/record_sink.h"

#include <algorithm>

namespace controllers {

void RecordSink::Columns(std::span<const std::string> names) {
  names_.assign(names.begin(), names.end());
  layout_ = db::MakeRecordLayout(names_);
  std::erase_if(layout_, [this](const db::RecordMember& m) { return hidden_.contains(m.name); });
  keys_.resize(layout_.size());
  for (size_t i = 0; i < layout_.size(); ++i) {
    keys_[i].clear();
    base::AppendJsonString(keys_[i], layout_[i].name);
  }
}

void RecordSink::Row(std::span<const db::Cell> cells) {
  if (rows_ >= max_rows_) return;
  ++rows_;
  writer_.BeginObject();
  for (size_t i = 0; i < layout_.size(); ++i) {
    writer_.QuotedKey(keys_[i]);
    const db::Cell& cell = cells[layout_[i].cell];
    if (cell.null) {
      writer_.Null();
    } else {
      writer_.String(cell.text);
    }
  }
  writer_.EndObject();
}

}  // namespace controllers

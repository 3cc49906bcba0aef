#include "controllers/record_sink.h"

#include <algorithm>
#include <array>

namespace controllers {

std::shared_ptr<const RecordSink::Layout> RecordSink::layoutOf(std::span<const std::string> names) {
  // The same few statements run again and again, and for a short result sorting and
  // escaping their column names is much of the work: each thread keeps the layouts of the
  // last results it wrote, found by their names, and replaces them in turn. A sink holds
  // its layout, so a replaced one lives on until that sink is done with it.
  constexpr size_t kKept = 16;
  // A raw query names its own columns, at any length: a layout is kept only while it is
  // small, so that what a thread keeps stays within 16 times this.
  constexpr size_t kMostKeptBytes = 4096;
  thread_local std::array<std::shared_ptr<const Layout>, kKept> kept;
  thread_local size_t next = 0;
  for (const auto& layout : kept) {
    if (layout && std::ranges::equal(layout->columns, names)) return layout;
  }

  auto layout = std::make_shared<Layout>();
  layout->columns.assign(names.begin(), names.end());
  const std::vector<db::RecordMember> order = db::MakeRecordLayout(layout->columns);
  std::vector<size_t> ends;
  ends.reserve(order.size());
  for (const db::RecordMember& m : order) {
    layout->keys.push_back(',');
    base::AppendJsonString(layout->keys, m.name);
    layout->keys.push_back(':');
    ends.push_back(layout->keys.size());
  }
  // The keys are viewed only once they are all written, and no longer move.
  const std::string_view keys = layout->keys;
  size_t start = 0;
  layout->members.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    layout->members.push_back({order[i].name, keys.substr(start, ends[i] - start), order[i].cell});
    start = ends[i];
  }
  size_t bytes = layout->keys.size();
  for (const std::string& name : layout->columns) bytes += name.size();
  if (bytes <= kMostKeptBytes) {
    kept[next] = layout;
    next = (next + 1) % kKept;
  }
  return layout;
}

void RecordSink::Columns(std::span<const std::string> names) {
  layout_ = layoutOf(names);
  members_ = layout_->members;
  if (hidden_.empty()) return;
  shown_.clear();
  for (const Member& m : layout_->members) {
    if (!hidden_.contains(m.name)) shown_.push_back(m);
  }
  members_ = shown_;
}

void RecordSink::Row(std::span<const db::Cell> cells) {
  if (rows_ >= max_rows_) return;
  ++rows_;
  if (!writer_.indented() && writePlain(cells)) return;
  writer_.BeginObject();
  for (const Member& m : members_) {
    writer_.QuotedKey(m.key());
    const db::Cell& cell = cells[m.cell];
    if (cell.null) {
      writer_.Null();
    } else {
      writer_.String(cell.text);
    }
  }
  writer_.EndObject();
}

bool RecordSink::writePlain(std::span<const db::Cell> cells) {
  // Most rows have nothing to escape: their length is known once their values are
  // scanned, and each piece is copied into place, a member's key with its separators in
  // one piece: the same bytes as the writer's calls.
  size_t length = members_.empty() ? 2 : 1;  // the braces, less the first member's comma
  for (const Member& m : members_) {
    const db::Cell& cell = cells[m.cell];
    if (!cell.null && base::PlainJsonPrefix(cell.text) != cell.text.size()) return false;
    length += m.entry.size() + (cell.null ? 4 : cell.text.size() + 2);
  }
  std::string& out = writer_.RawValue();
  const size_t at = out.size();
  out.resize(at + length);
  char* p = out.data() + at;
  *p++ = '{';
  size_t skip = 1;  // the first member has no comma before it
  for (const Member& m : members_) {
    p = std::copy(m.entry.begin() + skip, m.entry.end(), p);
    skip = 0;
    const db::Cell& cell = cells[m.cell];
    if (cell.null) {
      p = std::copy_n("null", 4, p);
    } else {
      *p++ = '"';
      p = std::copy(cell.text.begin(), cell.text.end(), p);
      *p++ = '"';
    }
  }
  *p = '}';
  return true;
}

}  // namespace controllers

#include "db/records.h"

namespace db {
namespace {

// Keeps the first cell of the first row and ignores the rest.
class FirstValue final : public RowSink {
 public:
  void Columns(std::span<const std::string>) override {}
  void Row(std::span<const Cell> cells) override {
    if (seen_ || cells.empty()) return;
    seen_ = true;
    if (!cells[0].null) value_ = std::string(cells[0].text);
  }
  bool seen_ = false;
  std::optional<std::string> value_;
};

}  // namespace

void RecordCollector::Columns(std::span<const std::string> names) {
  records_.columns.assign(names.begin(), names.end());
}

void RecordCollector::Row(std::span<const Cell> cells) {
  auto& row = records_.rows.emplace_back();
  row.reserve(cells.size());
  for (const Cell& c : cells) {
    row.push_back(c.null ? std::nullopt : std::optional<std::string>(std::string(c.text)));
  }
}

base::Result<Records> QueryRecords(Pool& pool, std::string_view sql, std::span<const Value> args) {
  RecordCollector sink;
  if (auto err = pool.Query(sql, args, sink)) return err;
  return std::move(sink.records());
}

base::Result<std::optional<std::string>> QueryValue(Pool& pool, std::string_view sql,
                                                    std::span<const Value> args) {
  FirstValue sink;
  if (auto err = pool.Query(sql, args, sink)) return err;
  if (!sink.seen_) return base::Error("no rows in result set");
  return sink.value_;
}

}  // namespace db

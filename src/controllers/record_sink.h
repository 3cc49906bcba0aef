#pragma once
// Writes the rows of a statement as Records straight into a reply: one JSON object per
// row, members in ascending byte order of the column names, the later of two equal names
// winning, values as strings or null. Columns named in `hidden` are left out, so a select
// list of "*" shows no hidden column either.

#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "db/record_layout.h"
#include "db/value.h"
#include "models/model_config.h"

namespace controllers {

class RecordSink final : public db::RowSink {
 public:
  RecordSink(base::JsonWriter& writer, const models::NameSet& hidden,
             size_t max_rows = std::numeric_limits<size_t>::max())
      : writer_(writer), hidden_(hidden), max_rows_(max_rows) {}
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  void Columns(std::span<const std::string> names) override;
  void Row(std::span<const db::Cell> cells) override;

  size_t rows() const { return rows_; }

 private:
  // A member of the records: its name, the name as a JSON string, and its cell. `entry`
  // is the key as it follows another member, `,"name":`, with the key in the middle.
  struct Member {
    std::string_view name;
    std::string_view entry;
    size_t cell = 0;
    std::string_view key() const { return entry.substr(1, entry.size() - 2); }
  };
  // What the rows of one list of column names write, hidden columns included; the views
  // of its members stay valid as long as it does (it is never copied).
  struct Layout {
    Layout() = default;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    std::vector<std::string> columns;
    std::string keys;  // every member's entry, one after another
    std::vector<Member> members;
  };
  static std::shared_ptr<const Layout> layoutOf(std::span<const std::string> names);
  // Writes a compact row with nothing to escape; false, having written nothing, for any
  // other.
  bool writePlain(std::span<const db::Cell> cells);

  base::JsonWriter& writer_;
  const models::NameSet& hidden_;
  size_t max_rows_;
  size_t rows_ = 0;
  std::shared_ptr<const Layout> layout_;
  std::vector<Member> shown_;        // the layout's members that are not hidden, if any is
  std::span<const Member> members_;  // what a row writes, in order
};

}  // namespace controllers

#pragma once
// Writes the rows of a statement as Records straight into a reply: one JSON object per
// row, members in ascending byte order of the column names, the later of two equal names
// winning, values as strings or null. Columns named in `hidden` are left out, so a select
// list of "*" shows no hidden column either.

#include <limits>
#include <string>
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

  void Columns(std::span<const std::string> names) override;
  void Row(std::span<const db::Cell> cells) override;

  size_t rows() const { return rows_; }

 private:
  base::JsonWriter& writer_;
  const models::NameSet& hidden_;
  size_t max_rows_;
  size_t rows_ = 0;
  // What a row writes, in order: each member's name as a JSON string, escaped once per
  // result, and the index of its cell.
  struct Member {
    std::string key;
    size_t cell = 0;
  };
  std::vector<Member> members_;
};

}  // namespace controllers

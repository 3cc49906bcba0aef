#include "db/execute_insert.h"

#include <charconv>

#include "db/dialect.h"
#include "db/placeholders.h"

namespace db {
namespace {

// Keeps the first cell of the first row, typed.
class KeySink final : public RowSink {
 public:
  void Columns(std::span<const std::string>) override {}
  void Row(std::span<const Cell> cells) override {
    if (seen || cells.empty()) return;
    seen = true;
    null = cells[0].null;
    integer = cells[0].integer;
    text = cells[0].text;
  }
  bool seen = false, null = false, integer = false;
  std::string text;
};

base::Result<InsertKey> returnedKey(Pool& pool, std::string_view sql,
                                    std::span<const Value> values) {
  KeySink sink;
  if (auto err = pool.Query(sql, values, sink)) return err;
  if (!sink.seen) return base::Error("no rows in result set");
  if (sink.null) return base::Error("the generated key is NULL");
  if (sink.integer) {
    int64_t key = 0;
    auto [end, ec] = std::from_chars(sink.text.data(), sink.text.data() + sink.text.size(), key);
    if (ec != std::errc() || end != sink.text.data() + sink.text.size()) {
      return base::Error("cannot read the generated key " + sink.text + " as an integer");
    }
    return InsertKey(key);
  }
  return InsertKey(std::move(sink.text));
}

}  // namespace

base::Result<InsertKey> ExecuteInsert(Pool& pool, std::string_view sql,
                                      std::span<const Value> values, std::string_view pk_column) {
  switch (ActiveDialect()) {
    case Dialect::kPostgreSQL:  // the backend numbers the markers
      return returnedKey(pool, sql, values);
    case Dialect::kSQLServer:
      return returnedKey(pool, ReplacePlaceholders(std::string(sql)), values);
    case Dialect::kOracle:
      (void)pk_column;
      return base::Error("the oracle driver is not available in this build");
    case Dialect::kMySQL:
    case Dialect::kSQLite:
      break;
  }
  auto done = pool.Exec(sql, values);
  if (!done.ok()) return done.error();
  return InsertKey(done.value().last_insert_id);
}

}  // namespace db

#pragma once
// Values that cross the SQL access layer: bound arguments going in, cells coming out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace db {

// Text bound without a copy: the caller keeps the bytes alive until the statement has run,
// and a NUL byte follows the last of them in memory (as one follows a std::string's), since
// some clients read a text argument as a C string. The length still travels with the text.
struct TextView {
  std::string_view text;

  friend bool operator==(const TextView& a, const TextView& b) { return a.text == b.text; }
};

// One bound argument: SQL NULL, text (owned, or viewed), a 64-bit integer, a double or a
// boolean.
using Value = std::variant<std::nullptr_t, std::string, int64_t, double, bool, TextView>;

// The text of a text argument, owned or viewed; nullopt for any other kind.
inline std::optional<std::string_view> TextOf(const Value& v) {
  if (const auto* owned = std::get_if<std::string>(&v)) return std::string_view(*owned);
  if (const auto* viewed = std::get_if<TextView>(&v)) return viewed->text;
  return std::nullopt;
}

// One cell of a result row, already in its text form (see record_text.h). The text views
// memory owned by the backend and is valid only during the RowSink::Row call.
struct Cell {
  std::string_view text;
  bool null = false;
  bool integer = false;  // the value is an integer and `text` its decimal form
};

// Receives the rows of a statement as the backend reads them, so that no row is copied
// into an intermediate document. Columns is called exactly once, before the first Row,
// even when there are no rows.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The column names exactly as the database reports them, in statement order.
  virtual void Columns(std::span<const std::string> names) = 0;
  virtual void Row(std::span<const Cell> cells) = 0;
};

// The outcome of a statement run without a result set.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;  // MySQL and SQLite; 0 elsewhere
};

}  // namespace db

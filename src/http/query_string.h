#pragma once
// Decoding of URL query strings and of form-encoded bodies, which share one syntax: pairs
// separated by "&", name and value separated by the first "=", "+" standing for a blank and
// "%" with two hex digits for one byte, in names and values alike.
//
// A pair whose raw text holds a ";" or a "%" not followed by two hex digits is dropped; so
// is an empty pair (as between "&&"). A pair without "=" has an empty value. A name may
// occur several times: every occurrence is kept in order, but the query language reads the
// first value of a name only (First).
//
// Decoded bytes are not checked for UTF-8 validity; they are passed on as they came.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One decoded pair. The views point into the QueryParams that produced it and stay valid
// until that object is changed, moved from or destroyed.
struct QueryParam {
  std::string_view name;
  std::string_view value;
};

// An ordered list of decoded pairs. All decoded bytes live in one buffer, so decoding a
// query string costs two allocations whatever the number of pairs. A value type: a copy owns
// its own bytes. Not safe for concurrent writes.
class QueryParams {
  struct Span {
    size_t name_at, name_len, value_at, value_len;
  };

 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = QueryParam;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = QueryParam;

    Iterator() = default;
    QueryParam operator*() const { return owner_->at(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class QueryParams;
    Iterator(const QueryParams* owner, size_t index) : owner_(owner), index_(index) {}
    const QueryParams* owner_ = nullptr;
    size_t index_ = 0;
  };

  QueryParams() = default;

  // Decodes `text`, the part of a URL after "?" (without the "?") or a whole form-encoded
  // body. Never fails: what cannot be decoded is left out.
  static QueryParams Parse(std::string_view text);

  // Appends one pair as given, without decoding (used for multipart fields).
  void Append(std::string_view name, std::string_view value);

  // The value of the first pair named `name` (compared byte for byte), or nullopt when no
  // pair has that name. An empty value is present and empty, not nullopt. Views returned
  // here and by All and at live as long as those of QueryParam.
  std::optional<std::string_view> First(std::string_view name) const;

  // Every value of `name`, in order of appearance.
  std::vector<std::string_view> All(std::string_view name) const;

  bool Has(std::string_view name) const { return First(name).has_value(); }
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  QueryParam at(size_t i) const;  // i < size()
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, spans_.size()); }

 private:
  std::string bytes_;        // decoded names and values, back to back
  std::vector<Span> spans_;  // where each pair's name and value sit in bytes_
};

}  // namespace http

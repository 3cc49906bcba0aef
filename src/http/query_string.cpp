#include "http/query_string.h"

#include <algorithm>

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the decoded form of `in` to `out`. Returns false on a malformed escape; `out`
// may then hold part of the text and the caller rolls it back.
bool appendDecoded(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;  // fewer than two digits left
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

QueryParams QueryParams::Parse(std::string_view text) {
  QueryParams params;
  if (text.empty()) return params;
  // Decoding never makes text longer, so one reservation of each holds everything.
  params.bytes_.reserve(text.size());
  params.spans_.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1);

  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    start = end + 1;

    // A semicolon was once a pair separator too; a pair holding one is ambiguous and the
    // query language refuses to guess.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;

    size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);

    size_t mark = params.bytes_.size();
    Span span{};
    span.name_at = mark;
    bool good = appendDecoded(raw_name, params.bytes_);
    span.name_len = params.bytes_.size() - span.name_at;
    span.value_at = params.bytes_.size();
    good = good && appendDecoded(raw_value, params.bytes_);
    span.value_len = params.bytes_.size() - span.value_at;
    if (!good) {
      params.bytes_.resize(mark);
      continue;
    }
    params.spans_.push_back(span);
  }
  return params;
}

void QueryParams::Append(std::string_view name, std::string_view value) {
  Span span{};
  span.name_at = bytes_.size();
  span.name_len = name.size();
  bytes_.append(name);
  span.value_at = bytes_.size();
  span.value_len = value.size();
  bytes_.append(value);
  spans_.push_back(span);
}

QueryParam QueryParams::at(size_t i) const {
  const Span& s = spans_[i];
  std::string_view all(bytes_);
  return QueryParam{all.substr(s.name_at, s.name_len), all.substr(s.value_at, s.value_len)};
}

std::optional<std::string_view> QueryParams::First(std::string_view name) const {
  for (QueryParam p : *this) {
    if (p.name == name) return p.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> QueryParams::All(std::string_view name) const {
  std::vector<std::string_view> values;
  for (QueryParam p : *this) {
    if (p.name == name) values.push_back(p.value);
  }
  return values;
}

}  // namespace http

/*
 * Builds JSON text by appending to the caller's string, with no tree in between. Each value or key
 * first passes through beforeValue(), which decides on the comma and the line break from a stack
 * holding one "still empty" flag per open container. A key sets after_key_, so that the value
 * after it gets neither. Begin and End calls must pair up, since closing pops the flag that
 * opening pushed. String escaping stands apart from the writer's state and copies unescaped
 * stretches in runs.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes that stand for themselves in a string: printable ASCII but for the quotation
// mark, the backslash and "<", ">", "&". One load per byte on the common path.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Checks the bound before it reads, so a sequence cut off by the end of the text gives 0.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  // 0xC0 and 0xC1 could only begin overlong forms; they and stray continuation bytes fall through
  // to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

size_t PlainJsonPrefix(std::string_view s) {
  size_t plain = 0;
  while (plain < s.size() && kPlain[static_cast<unsigned char>(s[plain])]) ++plain;
  return plain;
}

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t plain = PlainJsonPrefix(s);
  // Most strings stand for themselves all through, and go out in one piece.
  if (plain == s.size()) {
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    // Taken after the resize, which may move the buffer.
    char* p = out.data() + at;
    p[0] = '"';
    s.copy(p + 1, s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](size_t upto) { out.append(s.data() + run, upto - run); };
  // Scanning skips the plain prefix, but `run` is still 0, so the first flush copies that prefix
  // too.
  for (size_t i = plain; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8Length(s, i);
      // A length of 3 is tested first because it proves that s[i + 1] and s[i + 2] exist.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        flush(i);
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
      } else if (len == 0) {
        flush(i);
        out.append("\\ufffd");
        i += 1;
        run = i;
      } else {
        i += len;
      }
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  flush(s.size());
  out.push_back('"');
}

void JsonWriter::newline(size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

// For {"a":1,"b":2}, "a" finds the flag at 1 and writes no comma, 1 only clears after_key_, and
// "b" finds the flag at 0 and writes the comma.
void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // top level
  if (empty_.back() == 0) out_.push_back(',');
  empty_.back() = 0;
  if (indent_) newline(empty_.size());
}

void JsonWriter::open(char c) {
  beforeValue();
  out_.push_back(c);
  empty_.push_back(1);
}

void JsonWriter::close(char c) {
  // Read before the pop discards it. After the pop the stack size is the depth of the line that
  // opened the container, so the closing bracket lines up with it.
  const bool was_empty = empty_.back() != 0;
  empty_.pop_back();
  if (indent_ && !was_empty) newline(empty_.size());
  out_.push_back(c);
}

void JsonWriter::Key(std::string_view name) {
  beforeValue();
  AppendJsonString(out_, name);
  endKey();
}

void JsonWriter::QuotedKey(std::string_view quoted) {
  beforeValue();
  out_.append(quoted);
  endKey();
}

void JsonWriter::endKey() {
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out_.append("null");
}

void JsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      return;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      return;
    case boost::json::kind::int64:
      Int(v.get_int64());
      return;
    // May exceed the range of int64_t, so it can't go through Int().
    case boost::json::kind::uint64: {
      beforeValue();
      out_.append(std::to_string(v.get_uint64()));
      return;
    }
    case boost::json::kind::double_: {
      beforeValue();
      char buf[32];
      // Without a precision, to_chars gives the shortest text that reads back as the same double,
      // at most 24 characters; 1.0 comes out as 1.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
      out_.append(buf, end);
      return;
    }
    case boost::json::kind::string:
      String(v.get_string());
      return;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& item : v.get_array()) Value(item);
      EndArray();
      return;
    case boost::json::kind::object: {
      // Sorts pointers, which leaves the document untouched and copies no values. The order is by
      // byte, so "Z" comes before "a".
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      BeginObject();
      for (auto* kv : members) {
        Key(kv->key());
        Value(kv->value());
      }
      EndObject();
      return;
    }
  }
}

}  // namespace base

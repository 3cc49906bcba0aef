/*
 * Small helpers that test, escape, trim, split and parse text without regard to locale; letters
 * and blanks are the ASCII ones. Those that answer string_views point into the caller's text,
 * which must outlive them, while the case and escape functions return copies. The parsers report
 * unusable input as an empty optional.
 */
#include "base/text.h"

#include <charconv>
#include <limits>

namespace base {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool HasControlCharacter(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: bytes of UTF-8 from 0x80 up would be negative there
    // and pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string EscapeControlCharacters(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      out.push_back(c);
      continue;
    }
    // Two hex digits, high half first: a line feed becomes "\x0a".
    out.append("\\x");
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is added too. Empty parts are kept: "a,,b"
  // gives three parts, and empty input gives one empty part.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Runs of blanks separate only once, and blanks at the end leave nothing to add, so unlike
    // Split this yields no empty parts.
    if (i > start) parts.push_back(s.substr(start, i - start));
  }
  return parts;
}

std::optional<long long> ParseInt(std::string_view s) {
  // from_chars accepts "-" but not "+", so the plus is removed here; a second sign is refused, or
  // "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12x" fails, and so does a number outside the range of long
  // long.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Differs from ParseInt on overflow: a number too large either way becomes the nearest limit
// instead of failing.
std::optional<int64_t> ParseClampedInt(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further: magnitude 9223372036854775808 is allowed there and
  // gives exactly the minimum, by way of the unsigned subtraction below.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace base

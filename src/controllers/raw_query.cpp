#include "controllers/raw_query.h"

namespace controllers {
namespace {

// The length in bytes of the white-space character that begins at `at`, or 0. UTF-8 lead
// bytes are never continuation bytes, so a match can only begin on a character.
size_t whiteSpaceAt(std::string_view s, size_t at) {
  auto byte = [&](size_t i) {
    return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u;
  };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
  if (b0 == 0xc2) return byte(1) == 0x85 || byte(1) == 0xa0 ? 2 : 0;  // U+0085, U+00A0
  const unsigned b1 = byte(1), b2 = byte(2);
  if (b0 == 0xe1) return b1 == 0x9a && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xe3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  if (b0 != 0xe2) return 0;
  if (b1 == 0x80) {
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf ? 3 : 0;
  }
  return b1 == 0x81 && b2 == 0x9f ? 3 : 0;  // U+205F
}

// Whether `word` reads SELECT once upper-cased. Besides the ASCII letters, the one
// character whose upper case is among these letters is U+017F, the long s (upper case S).
bool isSelect(std::string_view word) {
  constexpr std::string_view kSelect = "SELECT";
  size_t matched = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    if (matched == kSelect.size()) return false;
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (word.substr(i, 2) == "\xc5\xbf") {
      c = 'S';
      ++i;
    }
    if (c != kSelect[matched++]) return false;
  }
  return matched == kSelect.size();
}

}  // namespace

std::string_view TrimWhiteSpace(std::string_view text) {
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = whiteSpaceAt(text, i); n > 0) {
      i += n;
      continue;
    }
    if (begin == text.size()) begin = i;
    end = ++i;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

CheckedRawQuery CheckRawQuery(std::string_view q) {
  std::string_view statement = TrimWhiteSpace(q);
  if (statement.empty()) return {RawQueryCheck::kRequired, statement};
  size_t word_end = 0;
  while (word_end < statement.size() && whiteSpaceAt(statement, word_end) == 0) ++word_end;
  if (!isSelect(statement.substr(0, word_end)) || statement.find(';') != std::string_view::npos) {
    return {RawQueryCheck::kOnlySelect, statement};
  }
  return {RawQueryCheck::kAccepted, statement};
}

}  // namespace controllers

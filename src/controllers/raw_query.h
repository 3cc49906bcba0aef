#pragma once
// The checks that a raw query's text passes before it reaches the database, as pure
// functions of the text. White space here is every character with the Unicode White_Space
// property, read from UTF-8: tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. Bytes that are not valid UTF-8 are never white space.

#include <string_view>

namespace controllers {

// `text` without the white space at either end.
std::string_view TrimWhiteSpace(std::string_view text);

enum class RawQueryCheck {
  kAccepted,
  kRequired,    // nothing but white space
  kOnlySelect,  // the first word is not SELECT in any case, or the text holds a ";"
};

struct CheckedRawQuery {
  RawQueryCheck check;
  std::string_view statement;  // the trimmed text, a view of the argument
};

// Trims "q", takes its first word (up to the first white space) in upper case and answers
// whether it may run. A ";" anywhere refuses it, inside literals and comments too, so that
// the text cannot hold a second statement.
CheckedRawQuery CheckRawQuery(std::string_view q);

}  // namespace controllers

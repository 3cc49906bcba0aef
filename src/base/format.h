#pragma once
// Printf-style formatting for catalogue texts and log lines.
//
// Verbs: "%s" inserts the argument's text, "%d" an integer in decimal, "%v" the
// argument's natural text, "%%" a single "%". A verb with no argument left writes
// "%!s(MISSING)" (with its own letter); a "%d" given a non-integer writes the argument's
// natural text; arguments beyond the verbs are dropped. Any other "%x" is copied as is.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// One formatting argument, viewing its text; it must not outlive what it was made from.
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}                             // NOLINT
  FormatArg(const std::string& text) : text_(text) {}                           // NOLINT
  FormatArg(const char* text) : text_(text) {}                                  // NOLINT
  FormatArg(const Error& error) : text_(error.detail()) {}                      // NOLINT
  FormatArg(long long n) : is_int_(true), int_(n) {}                            // NOLINT
  FormatArg(long n) : is_int_(true), int_(n) {}                                 // NOLINT
  FormatArg(int n) : is_int_(true), int_(n) {}                                  // NOLINT
  FormatArg(unsigned n) : is_int_(true), int_(n) {}                             // NOLINT
  FormatArg(unsigned long n) : is_int_(true), int_(static_cast<int64_t>(n)) {}  // NOLINT

  bool is_int() const { return is_int_; }
  // The text of a text argument; empty for an integer.
  std::string_view text() const { return text_; }
  // Appends the natural text of the argument.
  void AppendTo(std::string& out) const;

 private:
  bool is_int_ = false;
  int64_t int_ = 0;
  std::string_view text_;
};

// Formats `pattern` with `args` as described above.
std::string Format(std::string_view pattern, std::span<const FormatArg> args);
inline std::string Format(std::string_view pattern, std::initializer_list<FormatArg> args) {
  return Format(pattern, std::span<const FormatArg>(args.begin(), args.size()));
}

}  // namespace base

/*
 * Expands a pattern in one left-to-right pass. A single cursor over the arguments moves on one
 * step per verb, and an argument writes itself by its stored type, so the verb's letter shows only
 * when no argument is left.
 */
#include "base/format.h"

#include <charconv>

namespace base {

void FormatArg::AppendTo(std::string& out) const {
  if (!is_int_) {
    out.append(text_);
    return;
  }
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars always has room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, int_);
  out.append(buf, end);
}

std::string Format(std::string_view pattern, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    char verb = pattern[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    if (verb != 's' && verb != 'd' && verb != 'v') {
      out.push_back(c);
      continue;
    }
    ++i;
    if (next == args.end()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    next->AppendTo(out);
    ++next;
  }
  return out;
}

}  // namespace base

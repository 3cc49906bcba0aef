#pragma once
// Small text helpers shared by every folder. ASCII only: case changes and white space
// concern the bytes below 0x80, so UTF-8 text passes through unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace base {

// Hash and equality that let containers keyed by std::string be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

std::string_view Trim(std::string_view s);

// Whether `s` holds a control character: a byte below 0x20, or 0x7F.
bool HasControlCharacter(std::string_view s);
// `s` with each control character written as "\x" and two lower-case hex digits ("\n" as
// "\x0a", ESC as "\x1b"); every other byte as it is.
std::string EscapeControlCharacters(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Splits at every `sep`; empty parts are kept.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Splits at runs of white space; empty parts are dropped.
std::vector<std::string_view> Fields(std::string_view s);
// A decimal integer with an optional sign, the whole text and nothing else.
std::optional<long long> ParseInt(std::string_view s);
// The same, but a number beyond the 64-bit range gives the nearest bound instead of nothing.
std::optional<int64_t> ParseClampedInt(std::string_view s);

}  // namespace base

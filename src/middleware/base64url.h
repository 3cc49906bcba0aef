#pragma once
// Base64url without padding (the URL- and file-name-safe alphabet, "A"-"Z", "a"-"z",
// "0"-"9", "-" and "_"), the encoding of every part of a bearer token.
//
// Decoding is strict: "=" and every other character outside the alphabet fail, as do a
// length that leaves a single character in the last group and a last character whose unused
// low bits are not zero. The last rule gives every byte sequence exactly one accepted text,
// so a token cannot be altered in its final character and still verify.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace middleware {

// Characters that `n` bytes encode to.
constexpr size_t Base64UrlEncodedSize(size_t n) {
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// Bytes that a text of `n` characters decodes to, when such a text can be valid.
constexpr size_t Base64UrlDecodedSize(size_t n) {
  return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

// Appends the encoding of `bytes` to `out`.
void AppendBase64Url(std::string& out, std::string_view bytes);

// Decodes `text` into the start of `out` and returns the number of bytes written. Fails, with
// `out` partly written, when `text` is not a valid encoding or when `out` holds fewer than
// Base64UrlDecodedSize(text.size()) bytes. The error detail names the offending position,
// never the text itself.
base::Result<size_t> DecodeBase64Url(std::string_view text, std::span<unsigned char> out);

}  // namespace middleware

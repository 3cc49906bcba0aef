/*
 * Converts between bytes and base64url text without padding. Encoding appends to a string;
 * decoding writes into a buffer of the caller's and accepts only the one spelling the encoder
 * would produce. Both handle whole groups of three bytes and four characters first, then a shorter
 * last group.
 */
#include "middleware/base64url.h"

#include <array>
#include <cstdint>

namespace middleware {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot be mistaken for a decoded value, as those run from 0 to 63.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

}  // namespace

// `bytes` must not view `out`, whose storage the resize may move. "Man" is 0x4D616E, which splits
// into 19, 22, 5 and 46 and gives "TWFu".
void AppendBase64Url(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  out.resize(at + Base64UrlEncodedSize(bytes.size()));
  char* dst = out.data() + at;
  // Goes through unsigned char because a plain char may be negative and would spread its sign over
  // the higher bits.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[v >> 12 & 63];
    *dst++ = kAlphabet[v >> 6 & 63];
    *dst++ = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // A single byte fills two characters, the second padded with zero bits: "M" gives "TQ".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[v >> 12 & 63];
    *dst++ = kAlphabet[v >> 6 & 63];
  }
}

// Returns how many bytes were written. After an error at a character or in the last group, `out`
// may already hold the groups decoded before it.
base::Result<size_t> DecodeBase64Url(std::string_view text, std::span<unsigned char> out) {
  // One character left over carries 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (text.size() % 4 == 1) {
    return base::Error("base64url text of " + std::to_string(text.size()) + " characters");
  }
  size_t size = Base64UrlDecodedSize(text.size());
  // Checked before anything is written, so the loop below needs no bounds check of its own.
  if (out.size() < size) {
    return base::Error(base::ErrorCode::kTooLarge, "base64url text decodes to more than " +
                                                       std::to_string(out.size()) + " bytes");
  }
  // Four characters carry 24 bits; `acc` gathers them and `n` counts the characters in it.
  uint32_t acc = 0;
  unsigned n = 0;
  unsigned char* dst = out.data();
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
    // "=" is not in the alphabet either, so padded text such as "TQ==" is refused here.
    if (v == kInvalid) {
      return base::Error("character outside base64url at offset " + std::to_string(i));
    }
    acc = acc << 6 | v;
    if (++n == 4) {
      *dst++ = static_cast<unsigned char>(acc >> 16);
      *dst++ = static_cast<unsigned char>(acc >> 8);
      *dst++ = static_cast<unsigned char>(acc);
      acc = 0;
      n = 0;
    }
  }
  // A last group of two characters holds one byte and four unused bits; of three, two
  // bytes and two unused bits. An encoder always leaves those bits zero.
  if (n == 2) {
    // "TQ" gathers 0x4D0, whose low four bits are zero, and gives 0x4D. "TR" gathers 0x4D1 and is
    // refused; otherwise two texts would decode to the same byte.
    if (acc & 0xF) return base::Error("base64url text with non-zero unused bits");
    *dst++ = static_cast<unsigned char>(acc >> 4);
  } else if (n == 3) {
    if (acc & 0x3) return base::Error("base64url text with non-zero unused bits");
    *dst++ = static_cast<unsigned char>(acc >> 10);
    *dst++ = static_cast<unsigned char>(acc >> 2);
  }
  return size;
}

}  // namespace middleware

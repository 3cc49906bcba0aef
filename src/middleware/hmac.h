#pragma once
// HMAC with the SHA-2 hashes that bearer tokens name (HS256, HS384, HS512), computed by
// OpenSSL.

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"

namespace middleware {

enum class HmacHash { kSha256, kSha384, kSha512 };

// The longest HMAC of the three, SHA-512's.
inline constexpr size_t kMaxHmacSize = 64;

// Writes the HMAC of `data` keyed with `key` (any length, empty included) into the start of
// `out` and returns its length: 32, 48 or 64 bytes. Fails only when OpenSSL cannot provide
// the algorithm. Any thread may call: each thread keeps its own OpenSSL contexts, which hold
// the last key used on that thread until the thread ends. The error detail never holds the
// key.
base::Result<size_t> ComputeHmac(HmacHash hash, std::string_view key, std::string_view data,
                                 std::span<unsigned char, kMaxHmacSize> out);

}  // namespace middleware

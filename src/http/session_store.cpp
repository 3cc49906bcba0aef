/*
 * Makes session ids from OpenSSL's random source and checks the form of ids that arrive from
 * outside. Both work from the same byte count and digit set, so every id made here passes the
 * check.
 */
#include "http/session_store.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <string>

namespace http {
namespace {

constexpr size_t kIdBytes = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

bool IsSessionId(std::string_view id) {
  // Each byte takes two digits, so 16 bytes need 32 characters. Upper-case digits are refused.
  if (id.size() != 2 * kIdBytes) return false;
  for (char c : id) {
    if (kHexDigits.find(c) == std::string_view::npos) return false;
  }
  return true;
}

base::Result<std::string> NewSessionId(OSSL_LIB_CTX* library) {
  std::array<unsigned char, kIdBytes> bytes{};
  if (RAND_bytes_ex(library, bytes.data(), bytes.size(), 0) != 1) {
    char reason[256] = "no reason given";
    // The queue may hold no error, and then the default text stands. Clearing it afterwards keeps
    // leftovers from being taken for the failure of a later OpenSSL call on this thread.
    if (unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    ERR_clear_error();
    return base::Error(base::ErrorCode::kUnavailable,
                       std::string("random source failed for a session id: ") + reason);
  }
  std::string id;
  id.reserve(2 * kIdBytes);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    id.push_back(kHexDigits[b >> 4]);
    id.push_back(kHexDigits[b & 0x0f]);
  }
  return id;
}

}  // namespace http

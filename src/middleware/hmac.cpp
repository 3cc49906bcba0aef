#include "middleware/hmac.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>

namespace middleware {
namespace {

struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// Fetched once and kept for the life of the process; OpenSSL's own clean-up at exit frees
// what it refers to.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

const char* digestName(HmacHash hash) {
  switch (hash) {
    case HmacHash::kSha256:
      return OSSL_DIGEST_NAME_SHA2_256;
    case HmacHash::kSha384:
      return OSSL_DIGEST_NAME_SHA2_384;
    case HmacHash::kSha512:
      return OSSL_DIGEST_NAME_SHA2_512;
  }
  return OSSL_DIGEST_NAME_SHA2_256;
}

// The calling thread's context for `hash`, made on first use. Naming the digest on a fresh
// context looks it up among the providers, which costs more than the HMAC of a token; a
// context kept per thread is only keyed again on each call.
EVP_MAC_CTX* contextFor(HmacHash hash) {
  thread_local std::array<MacContext, 3> contexts;
  MacContext& ctx = contexts[static_cast<size_t>(hash)];
  if (ctx) return ctx.get();
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return nullptr;
  MacContext fresh(EVP_MAC_CTX_new(mac));
  if (!fresh) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName(hash)),
                                       0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(fresh.get(), params) != 1) return nullptr;
  ctx = std::move(fresh);
  return ctx.get();
}

}  // namespace

base::Result<size_t> ComputeHmac(HmacHash hash, std::string_view key, std::string_view data,
                                 std::span<unsigned char, kMaxHmacSize> out) {
  EVP_MAC_CTX* ctx = contextFor(hash);
  if (ctx == nullptr) {
    ERR_clear_error();
    return base::Error(base::ErrorCode::kUnavailable, "HMAC not available");
  }
  // A null key would tell OpenSSL to keep the previous one; an empty key must still be a key.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  size_t written = 0;
  if (EVP_MAC_init(ctx, key_bytes, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1) {
    ERR_clear_error();  // the failure is reported here; leave no trace for the next caller
    return base::Error("HMAC failed");
  }
  return written;
}

}  // namespace middleware

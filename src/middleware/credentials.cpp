/*
 * Turns JSON values, passwords and key columns into forms that can be compared, and builds the
 * lookup statement whose placeholder takes the identifier. The digest is hex text of fixed length,
 * which suits the equal-length comparison in SameSecret. No function here keeps state, so they can
 * be called in any order.
 */
#include "middleware/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "base/text.h"
#include "db/record_text.h"

namespace middleware {

std::string ValueText(const boost::json::value& v) {
  std::string out;
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    // Integers pass through double, so 5 and 5.0 in a body give the same text.
    case boost::json::kind::int64:
      db::AppendDouble(out, static_cast<double>(v.get_int64()));
      return out;
    case boost::json::kind::uint64:
      db::AppendDouble(out, static_cast<double>(v.get_uint64()));
      return out;
    case boost::json::kind::double_:
      db::AppendDouble(out, v.get_double());
      return out;
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::null:
      return std::string(kNullMarker);
    case boost::json::kind::array:
      return "<array>";
    case boost::json::kind::object:
      return "<object>";
  }
  return std::string(kNullMarker);
}

std::string hashParola(std::string_view password, std::string_view salt) {
  // SHA-512 cannot fail on memory that is there; a context that cannot even be allocated
  // leaves a text of the right length that no stored digest equals.
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 64;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Two updates hash the plain concatenation, so an empty salt leaves the SHA-512 of the password
  // alone.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return std::string(128, 'x');
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * length, '0');
  for (size_t i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "af".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string CredentialsSQL(std::string_view table, std::string_view column) {
  std::string sql = "SELECT * FROM ";
  sql.append(table).append(" WHERE ").append(column).append(" = ?");
  return sql;
}

int64_t UserKey(std::optional<std::string_view> text) {
  // A result of 0 does not tell an absent or malformed key from a stored 0.
  return text ? base::ParseClampedInt(*text).value_or(0) : 0;
}

}  // namespace middleware

#include "middleware/token.h"

#include <openssl/crypto.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <span>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "base/json_parse.h"
#include "base/json_writer.h"
#include "middleware/base64url.h"
#include "middleware/hmac.h"

namespace middleware {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string_view asText(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A decoded token part. Those of the size this server issues fit in the object itself, so
// verifying one of its tokens touches the heap only for the identity it returns.
template <size_t N>
class DecodedBytes {
 public:
  // Decodes `encoded`; the error detail starts with `what`.
  base::Error Decode(std::string_view encoded, std::string_view what) {
    size_t need = Base64UrlDecodedSize(encoded.size());
    std::span<unsigned char> dst(inline_);
    if (need > N) {
      heap_ = std::make_unique_for_overwrite<unsigned char[]>(need);
      dst = {heap_.get(), need};
    }
    auto n = DecodeBase64Url(encoded, dst);
    if (!n.ok()) return base::Error(std::string(what) + ": " + n.error().detail());
    bytes_ = dst.first(n.value());
    return {};
  }
  std::string_view Text() const { return asText(bytes_); }

 private:
  std::array<unsigned char, N> inline_;
  std::unique_ptr<unsigned char[]> heap_;
  std::span<const unsigned char> bytes_;
};

// Parses `text` into a value whose memory comes from `resource`; null when the text is not
// JSON. Small documents need no heap: the parser's work space is on the stack.
boost::json::value parseWith(std::string_view text, boost::json::monotonic_resource& resource) {
  unsigned char work[512];
  boost::json::parser parser(boost::json::storage_ptr(), boost::json::parse_options(), work,
                             sizeof work);
  parser.reset(boost::json::storage_ptr(&resource));
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (ec) return nullptr;
  return parser.release();
}

// The key function: the hash of an HMAC method, or the refusal of any other method.
base::Result<HmacHash> hashFor(std::string_view alg) {
  if (alg == "HS256") return HmacHash::kSha256;
  if (alg == "HS384") return HmacHash::kSha384;
  if (alg == "HS512") return HmacHash::kSha512;
  return base::Error("metoda de semnare neasteptata: " + std::string(alg));
}

// The time claim `name` in whole seconds (any fraction dropped), or nullopt when the payload
// lacks it or holds the number zero there. Anything but a finite number there is an error.
base::Result<std::optional<double>> timeClaim(const boost::json::object& payload,
                                              std::string_view name) {
  const boost::json::value* claim = payload.if_contains(name);
  if (claim == nullptr) return std::optional<double>();
  double seconds = 0;
  switch (claim->kind()) {
    case boost::json::kind::int64:
      seconds = static_cast<double>(claim->get_int64());
      break;
    case boost::json::kind::uint64:
      seconds = static_cast<double>(claim->get_uint64());
      break;
    case boost::json::kind::double_:
      seconds = claim->get_double();
      break;
    default:
      return base::Error("claim \"" + std::string(name) + "\" is " +
                         std::string(base::JsonKindName(*claim)) + ", not a number");
  }
  // A number beyond the range of a double reads as infinity, which is no moment in time.
  if (!std::isfinite(seconds)) {
    return base::Error("claim \"" + std::string(name) + "\" is out of range");
  }
  if (seconds == 0) return std::optional<double>();
  return std::optional<double>(std::trunc(seconds));
}

}  // namespace

base::Result<std::string> SignToken(std::string_view secret, int64_t user_id,
                                    std::string_view email,
                                    std::chrono::system_clock::time_point now) {
  auto exp = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()) + kTokenLifetime;
  std::string payload;
  base::JsonWriter writer(payload, false);
  writer.BeginObject();
  writer.Key("email");
  writer.String(email);
  writer.Key("exp");
  writer.Int(exp.count());
  writer.Key("user_id");
  writer.Int(user_id);
  writer.EndObject();

  std::string token;
  token.reserve(Base64UrlEncodedSize(kHeader.size()) + Base64UrlEncodedSize(payload.size()) +
                Base64UrlEncodedSize(kMaxHmacSize) + 2);
  AppendBase64Url(token, kHeader);
  token.push_back('.');
  AppendBase64Url(token, payload);
  std::array<unsigned char, kMaxHmacSize> mac;
  auto mac_size = ComputeHmac(HmacHash::kSha256, secret, token, mac);
  if (!mac_size.ok()) return mac_size.error();
  token.push_back('.');
  AppendBase64Url(token, asText(std::span(mac).first(mac_size.value())));
  return token;
}

base::Result<TokenIdentity> VerifyToken(std::string_view secret, std::string_view token,
                                        std::chrono::system_clock::time_point now) {
  size_t first_dot = token.find('.');
  size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return base::Error("token is not three parts");
  }
  std::string_view signed_text = token.substr(0, second_dot);

  DecodedBytes<256> header;
  if (auto e = header.Decode(token.substr(0, first_dot), "header")) return e;
  DecodedBytes<512> payload;
  if (auto e = payload.Decode(signed_text.substr(first_dot + 1), "payload")) return e;
  // Zero-filled, so that the comparison below can always read a whole HMAC's length.
  std::array<unsigned char, kMaxHmacSize> signature{};
  std::string_view signature_text = token.substr(second_dot + 1);
  if (signature_text.size() > Base64UrlEncodedSize(kMaxHmacSize)) {
    return base::Error("signature longer than any HMAC");
  }
  auto signature_size = DecodeBase64Url(signature_text, signature);
  if (!signature_size.ok()) return base::Error("signature: " + signature_size.error().detail());

  unsigned char header_memory[512];
  boost::json::monotonic_resource header_resource(header_memory, sizeof header_memory);
  boost::json::value header_json = parseWith(header.Text(), header_resource);
  if (!header_json.is_object()) return base::Error("header is not a JSON object");
  const boost::json::value* alg = header_json.get_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return base::Error("header names no signing method");

  unsigned char payload_memory[1024];
  boost::json::monotonic_resource payload_resource(payload_memory, sizeof payload_memory);
  boost::json::value payload_json = parseWith(payload.Text(), payload_resource);
  if (!payload_json.is_object()) return base::Error("payload is not a JSON object");
  const boost::json::object& claims = payload_json.get_object();

  auto hash = hashFor(alg->get_string());
  if (!hash.ok()) return hash.error();

  std::array<unsigned char, kMaxHmacSize> expected;
  auto expected_size = ComputeHmac(hash.value(), secret, signed_text, expected);
  if (!expected_size.ok()) return expected_size.error();
  // Every byte of the expected HMAC is compared whatever the received length, so the time
  // taken says nothing about how much of a forged signature was right.
  bool same = CRYPTO_memcmp(signature.data(), expected.data(), expected_size.value()) == 0;
  if (!same || signature_size.value() != expected_size.value()) {
    return base::Error("signature does not match");
  }

  double now_seconds =
      static_cast<double>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  auto exp = timeClaim(claims, "exp");
  if (!exp.ok()) return exp.error();
  if (exp.value() && !(now_seconds < *exp.value())) return base::Error("token expired");
  auto nbf = timeClaim(claims, "nbf");
  if (!nbf.ok()) return nbf.error();
  if (nbf.value() && now_seconds < *nbf.value()) return base::Error("token not valid yet");

  TokenIdentity identity;
  if (const auto* user_id = claims.if_contains("user_id")) {
    identity.user_id = boost::json::value(*user_id, boost::json::storage_ptr());
  }
  if (const auto* email = claims.if_contains("email")) {
    identity.email = boost::json::value(*email, boost::json::storage_ptr());
  }
  return identity;
}

}  // namespace middleware

#include "middleware/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// "tablegate-" followed by U+0219 and "ecret": the secret is bytes, not ASCII text.
const std::string kSecret =
    "tablegate-\xc8\x99"
    "ecret";
constexpr int64_t kNowSeconds = 1714564800;  // 2024-05-01T12:00:00Z
constexpr int64_t kTomorrow = 1714651200;    // 2024-05-02T12:00:00Z
// Most of a second past kNowSeconds: every check must use the whole seconds only.
const system_clock::time_point kNow =
    system_clock::time_point(seconds(kNowSeconds)) + std::chrono::milliseconds(900);

constexpr const char* kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// Base64url without padding, written here through OpenSSL's plain base64 so that the tests
// do not lean on the encoder under test.
std::string enc(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The same with standard padding kept, in the URL-safe alphabet.
std::string encPadded(std::string_view bytes) {
  std::string out = enc(bytes);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::string mac(const EVP_MD* md, std::string_view secret, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// A token of the given header and payload texts, signed with `md` over the encoded parts.
std::string hs(std::string_view header, std::string_view payload, const EVP_MD* md = EVP_sha256(),
               std::string_view secret = kSecret) {
  std::string signed_text = enc(header) + "." + enc(payload);
  return signed_text + "." + enc(mac(md, secret, signed_text));
}

// A token with the given signature bytes.
std::string withSignature(std::string_view header, std::string_view payload,
                          std::string_view signature) {
  return enc(header) + "." + enc(payload) + "." + enc(signature);
}

// The payload of a user 42 with `extra` members after the usual two.
std::string payload(const std::string& extra = "") {
  return R"({"email":"ana@example.com","user_id":42)" + extra + "}";
}
std::string expAt(const std::string& value) {
  return R"(,"exp":)" + value;
}
std::string nbfAt(const std::string& value) {
  return R"(,"nbf":)" + value;
}
// Texts joined by appending: "literal" + a temporary string is misread by g++ 12 at -O3 as
// an overlapping copy (a false -Wrestrict).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string at(int64_t offset) {
  return std::to_string(kNowSeconds + offset);
}

std::string sign(std::string_view secret, int64_t user_id, std::string_view email) {
  auto token = middleware::SignToken(secret, user_id, email, kNow);
  if (!token.ok()) {
    ADD_FAILURE() << "SignToken failed: " << token.error().detail();
    return "";
  }
  return token.value();
}

// The unused low bits of the last character set, which a lenient decoder ignores.
std::string withDirtyLastCharacter(std::string token) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char& last = token.back();
  last = alphabet[alphabet.find(last) | 1];
  return token;
}

struct Case {
  std::string name = "";
  std::string token = "";
  std::string want_text = "";  // when not empty: the exact text SignToken must have produced
  bool accepted = false;
  std::string user_id = "";  // accepted: the identity's members as JSON text
  std::string email = "";
  std::string error = "";  // refused: a fragment of the error detail
  std::string secret = kSecret;
};

std::vector<Case> cases() {
  const std::string ana = payload(expAt(at(60)));
  const std::string good = hs(kHs256, ana);
  const std::string good_signed_text = good.substr(0, good.rfind('.'));
  const std::string good_mac = mac(EVP_sha256(), kSecret, good_signed_text);
  return {
      // Issued tokens.
      {.name = "issued token, exact text",
       .token = sign(kSecret, 42, "ana@example.com"),
       .want_text = hs(kHs256, join({R"({"email":"ana@example.com","exp":)",
                                     std::to_string(kTomorrow), R"(,"user_id":42})"})),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "issued token, literal text and a user id past 2^53",
       .token = sign(kSecret, 9007199254740993, "ion@example.ro"),
       .want_text = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
                    "eyJlbWFpbCI6ImlvbkBleGFtcGxlLnJvIiwiZXhwIjoxNzE0NjUxMjAwLCJ1c2VyX2lkIjo5MDA3MT"
                    "k5MjU0NzQwOTkzfQ.zcDk3NL-R41bBSblw2Grley3_p5SWkjiEcxJsLQ0n34",
       .accepted = true,
       .user_id = "9007199254740993",
       .email = R"("ion@example.ro")"},
      {.name = "issued token, <&> escaped in the payload",
       .token = sign(kSecret, 7, "a<&>b@x.ro"),
       .want_text = hs(kHs256, R"({"email":"a\u003c\u0026\u003eb@x.ro","exp":)" +
                                   std::to_string(kTomorrow) + R"(,"user_id":7})"),
       .accepted = true,
       .user_id = "7",
       .email = R"("a<&>b@x.ro")"},
      {.name = "issued token, negative id and an empty secret",
       .token = sign("", -3, "x"),
       .want_text = hs(
           kHs256, join({R"({"email":"x","exp":)", std::to_string(kTomorrow), R"(,"user_id":-3})"}),
           EVP_sha256(), ""),
       .accepted = true,
       .user_id = "-3",
       .email = R"("x")",
       .secret = ""},
      {.name = "issued with an empty secret, checked with another",
       .token = sign("", 1, "x"),
       .error = "signature does not match"},
      {.name = "issued token with a long e-mail",
       .token = sign(kSecret, 5, std::string(3000, 'e')),
       .accepted = true,
       .user_id = "5",
       .email = '"' + std::string(3000, 'e') + '"'},

      // Signing methods.
      {.name = "HS256",
       .token = good,
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "HS384",
       .token = hs(R"({"alg":"HS384","typ":"JWT"})", ana, EVP_sha384()),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "HS512",
       .token = hs(R"({"alg":"HS512","typ":"JWT"})", ana, EVP_sha512()),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "header without typ",
       .token = hs(R"({"alg":"HS256"})", ana),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "header longer than the usual",
       .token = hs(join({R"({"alg":"HS256","kid":")", std::string(600, 'k'), R"("})"}), ana),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "none, empty signature",
       .token = enc(R"({"alg":"none","typ":"JWT"})") + "." + enc(ana) + ".",
       .error = "metoda de semnare neasteptata: none"},
      {.name = "none, signed with the secret",
       .token = hs(R"({"alg":"none","typ":"JWT"})", ana),
       .error = "metoda de semnare neasteptata: none"},
      {.name = "RS256",
       .token = hs(R"({"alg":"RS256","typ":"JWT"})", ana),
       .error = "metoda de semnare neasteptata: RS256"},
      {.name = "hs256 in lower case",
       .token = hs(R"({"alg":"hs256"})", ana),
       .error = "metoda de semnare neasteptata: hs256"},
      {.name = "no alg", .token = hs(R"({"typ":"JWT"})", ana), .error = "signing method"},
      {.name = "alg a number", .token = hs(R"({"alg":256})", ana), .error = "signing method"},
      {.name = "alg null", .token = hs(R"({"alg":null})", ana), .error = "signing method"},
      {.name = "HS256 signature under an HS512 header",
       .token =
           withSignature(R"({"alg":"HS512"})", ana,
                         mac(EVP_sha256(), kSecret, enc(R"({"alg":"HS512"})") + "." + enc(ana))),
       .error = "signature does not match"},

      // Shape and encoding.
      {.name = "empty token", .token = "", .error = "three parts"},
      {.name = "two parts", .token = enc(kHs256) + "." + enc(ana), .error = "three parts"},
      {.name = "four parts", .token = good + "." + enc("x"), .error = "three parts"},
      {.name = "four parts, the last empty", .token = good + ".", .error = "three parts"},
      {.name = "padded header",
       .token =
           [] {
             std::string h = R"({"alg":"HS256","typ":"JWT","x":12})";
             std::string signed_text = encPadded(h) + "." + enc(payload());
             return signed_text + "." + enc(mac(EVP_sha256(), kSecret, signed_text));
           }(),
       .error = "header"},
      {.name = "padded payload",
       .token =
           [&] {
             std::string signed_text = enc(kHs256) + "." + encPadded(ana + " ");
             return signed_text + "." + enc(mac(EVP_sha256(), kSecret, signed_text));
           }(),
       .error = "payload"},
      {.name = "padded signature",
       .token = enc(kHs256) + "." + enc(ana) + "." + encPadded(good_mac),
       .error = "signature"},
      {.name = "+ in the header", .token = join({"+", good.substr(1)}), .error = "header"},
      {.name = "/ in the payload",
       .token = good.substr(0, good.find('.') + 1) + "/" + good.substr(good.find('.') + 2),
       .error = "payload"},
      {.name = "blank in the signature",
       .token = good.substr(0, good.size() - 5) + " " + good.substr(good.size() - 4),
       .error = "signature"},
      {.name = "non-ASCII byte in the payload",
       .token = good.substr(0, good.find('.') + 1) + "\xc3\xa9" + good.substr(good.find('.') + 3),
       .error = "payload"},
      {.name = "one character left over in the payload",
       .token =
           [&] {
             std::string signed_text = enc(kHs256) + "." + enc(ana) + "A";
             return signed_text + "." + enc(mac(EVP_sha256(), kSecret, signed_text));
           }(),
       .error = "payload"},
      {.name = "unused bits set in the signature",
       .token = withDirtyLastCharacter(good),
       .error = "unused bits"},
      {.name = "unused bits set in the payload",
       .token =
           [&] {
             std::string signed_text = withDirtyLastCharacter(enc(kHs256) + "." + enc(ana + " "));
             return signed_text + "." + enc(mac(EVP_sha256(), kSecret, signed_text));
           }(),
       .error = "unused bits"},

      // Signatures.
      {.name = "signed with another secret",
       .token = hs(kHs256, ana, EVP_sha256(), "another secret"),
       .error = "signature does not match"},
      {.name = "signature with its first byte changed",
       .token = withSignature(
           kHs256, ana, std::string(1, static_cast<char>(good_mac[0] ^ 1)) + good_mac.substr(1)),
       .error = "signature does not match"},
      {.name = "signature one byte short",
       .token = withSignature(kHs256, ana, good_mac.substr(0, good_mac.size() - 1)),
       .error = "signature does not match"},
      {.name = "signature one byte long",
       .token = withSignature(kHs256, ana, good_mac + "x"),
       .error = "signature does not match"},
      {.name = "empty signature", .token = good_signed_text + ".", .error = "signature"},
      {.name = "signature longer than any HMAC",
       .token = withSignature(kHs256, ana, good_mac + good_mac + good_mac),
       .error = "signature"},
      {.name = "signature checked over the text as received",
       .token = enc(kHs256) + "." + enc(ana) + "." +
                enc(mac(EVP_sha256(), kSecret, std::string(kHs256) + "." + ana)),
       .error = "signature does not match"},

      // Header and payload documents.
      {.name = "header an array", .token = hs("[]", ana), .error = "header is not"},
      {.name = "header a string", .token = hs(R"("HS256")", ana), .error = "header is not"},
      {.name = "header not JSON", .token = hs(R"({"alg":"HS256")", ana), .error = "header is not"},
      {.name = "header with text after it",
       .token = hs(R"({"alg":"HS256"}x)", ana),
       .error = "header is not"},
      {.name = "payload an array", .token = hs(kHs256, "[1]"), .error = "payload is not"},
      {.name = "payload a number", .token = hs(kHs256, "42"), .error = "payload is not"},
      {.name = "payload not JSON", .token = hs(kHs256, R"({"email":)"), .error = "payload is not"},
      {.name = "payload without user_id and email",
       .token = hs(kHs256, "{}"),
       .accepted = true,
       .user_id = "null",
       .email = "null"},
      {.name = "payload with explicit nulls",
       .token = hs(kHs256, R"({"email":null,"user_id":null})"),
       .accepted = true,
       .user_id = "null",
       .email = "null"},

      // Expiry.
      {.name = "exp the current second",
       .token = hs(kHs256, payload(expAt(at(0)))),
       .error = "expired"},
      {.name = "exp a second later",
       .token = hs(kHs256, payload(expAt(at(1)))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "exp a second ago", .token = hs(kHs256, payload(expAt(at(-1)))), .error = "expired"},
      {.name = "no exp",
       .token = hs(kHs256, payload()),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "exp zero",
       .token = hs(kHs256, payload(expAt("0"))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "exp zero written as a fraction",
       .token = hs(kHs256, payload(expAt("0.0"))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "exp half a second later, fraction dropped",
       .token = hs(kHs256, payload(expAt(at(0) + ".5"))),
       .error = "expired"},
      {.name = "exp a second and a half later",
       .token = hs(kHs256, payload(expAt(at(1) + ".5"))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "exp in exponent form",
       .token = hs(kHs256, payload(expAt("1.714564801e9"))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "exp a string of digits",
       .token = hs(kHs256, payload(expAt(R"("123")"))),
       .error = "string"},
      {.name = "exp a string of a future time",
       .token = hs(kHs256, payload(expAt('"' + at(60) + '"'))),
       .error = "string"},
      {.name = "exp null", .token = hs(kHs256, payload(expAt("null"))), .error = "null"},
      {.name = "exp true", .token = hs(kHs256, payload(expAt("true"))), .error = "boolean"},
      {.name = "exp beyond a double",
       .token = hs(kHs256, payload(expAt("1e400"))),
       .error = "range"},
      {.name = "exp far ahead",
       .token = hs(kHs256, payload(expAt("1e300"))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},

      // Not-before and other claims.
      {.name = "nbf a second later",
       .token = hs(kHs256, payload(nbfAt(at(1)))),
       .error = "not valid yet"},
      {.name = "nbf the current second",
       .token = hs(kHs256, payload(nbfAt(at(0)))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "nbf half a second later, fraction dropped",
       .token = hs(kHs256, payload(nbfAt(at(0) + ".5"))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "nbf zero",
       .token = hs(kHs256, payload(nbfAt("0"))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "nbf a string", .token = hs(kHs256, payload(nbfAt(R"("0")"))), .error = "string"},
      {.name = "nbf null", .token = hs(kHs256, payload(nbfAt("null"))), .error = "null"},
      {.name = "nbf passed, exp ahead",
       .token = hs(kHs256, payload(nbfAt(at(-10)) + expAt(at(10)))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
      {.name = "nbf passed, exp passed",
       .token = hs(kHs256, payload(nbfAt(at(-10)) + expAt(at(-5)))),
       .error = "expired"},
      {.name = "iat in the future is not checked",
       .token = hs(kHs256, payload(join({R"(,"iat":)", at(1000)}))),
       .accepted = true,
       .user_id = "42",
       .email = R"("ana@example.com")"},
  };
}

TEST(Token, SignAndVerify) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    if (!c.want_text.empty()) {
      EXPECT_EQ(c.token, c.want_text);
    }
    auto identity = middleware::VerifyToken(c.secret, c.token, kNow);
    if (c.accepted) {
      if (!identity.ok()) {
        ADD_FAILURE() << "refused: " << identity.error().detail();
        continue;
      }
      EXPECT_EQ(boost::json::serialize(identity.value().user_id), c.user_id);
      EXPECT_EQ(boost::json::serialize(identity.value().email), c.email);
    } else {
      if (identity.ok()) {
        ADD_FAILURE() << "accepted";
        continue;
      }
      const std::string& detail = identity.error().detail();
      EXPECT_NE(detail.find(c.error), std::string::npos) << detail;
      EXPECT_EQ(detail.find(kSecret), std::string::npos) << "the secret is in the error text";
    }
  }
}

}  // namespace

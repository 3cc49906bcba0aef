#pragma once
// Bearer tokens signed by this server: JSON Web Tokens in compact form, three base64url
// parts without padding joined by ".", the header, the payload and an HMAC of the first two.
//
// Both functions are pure apart from the clock value they are given: any thread may call
// them at any time. Error details are short texts for the log; they never hold the secret,
// though a refused token's "alg" text is quoted.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.h"

namespace middleware {

// How long an issued token stays valid.
inline constexpr std::chrono::seconds kTokenLifetime{86400};

// Who a verified token names, as its payload holds it.
struct TokenIdentity {
  boost::json::value user_id;  // the "user_id" member as parsed (a number); null when absent
  boost::json::value email;    // the "email" member as parsed; null when absent
};

// Issues a token for `user_id` and `email`: the header {"alg":"HS256","typ":"JWT"}, the
// payload {"email":...,"exp":...,"user_id":...} with "exp" the whole seconds of `now` plus
// kTokenLifetime, both written compact and escaped as replies are, signed with HMAC-SHA-256
// keyed with `secret` (any bytes, any length). Fails only when OpenSSL cannot compute the HMAC.
base::Result<std::string> SignToken(std::string_view secret, int64_t user_id,
                                    std::string_view email,
                                    std::chrono::system_clock::time_point now);

// Checks `token` and returns whom it names. Refused, at the first failing step:
//  1. anything but three parts (exactly two dots);
//  2. a part that is not strict base64url without padding (see base64url.h);
//  3. a header that is not a JSON object with a string "alg", a payload that is not a JSON
//     object;
//  4. an "alg" other than HS256, HS384 or HS512: detail "metoda de semnare neasteptata: <alg>";
//  5. a signature other than the HMAC, with the hash "alg" names, of the token up to its
//     second dot; compared in constant time over the whole expected length;
//  6. claims against the whole seconds of `now`, with no leeway: "exp" and "nbf" must be
//     finite numbers when present, a zero counts as absent, and fractions are dropped; the
//     token is valid while `now` is before "exp" and from "nbf" on. Other members are not
//     checked.
base::Result<TokenIdentity> VerifyToken(std::string_view secret, std::string_view token,
                                        std::chrono::system_clock::time_point now);

}  // namespace middleware

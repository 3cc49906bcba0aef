#include "middleware/guard.h"

#include "http/json_reply.h"
#include "middleware/credentials.h"
#include "middleware/token.h"

namespace middleware {

Judgement JudgeCredentials(const AuthSettings& auth, std::string_view authorization,
                           bool session_user, std::chrono::system_clock::time_point now) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) {
    return {session_user ? Verdict::kPass : Verdict::kMissingToken, {}, 0};
  }
  std::string_view token = authorization.substr(kBearer.size());
  if (!auth.static_token.empty() && SameSecret(token, auth.static_token)) {
    return {Verdict::kPass, {}, token.size()};
  }
  auto verified = VerifyToken(auth.token_secret, token, now);
  if (!verified.ok()) return {Verdict::kInvalidToken, verified.error().detail(), token.size()};
  return {Verdict::kPass, {}, token.size()};
}

void sendUnauthorized(http::Response& res, std::string_view message) {
  res.result(401);
  res.set(boost::beast::http::field::content_type, "application/json; charset=utf-8");
  res.body() = http::ErrorJson(message, false);
}

}  // namespace middleware

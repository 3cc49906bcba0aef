/*
 * Decides whether a request may pass and as whom, and fills in the 401 reply for one that may not.
 * The header prefix picks one of two paths: the session's user without a bearer token, or the
 * token checks with one. The paths never mix, so a bad token is refused even when the session
 * holds a user. The judgement starts as a missing token, and each path changes the verdict only
 * once it has an outcome.
 */
#include "middleware/guard.h"

#include "base/log.h"
#include "http/json_reply.h"
#include "middleware/credentials.h"
#include "middleware/token.h"

namespace middleware {

namespace {

// The session's non-null "user_id", if it holds one; the store's error when it fails.
base::Result<std::optional<boost::json::value>> sessionUser(http::Session& session) {
  auto user = session.Get("user_id");
  if (!user.ok()) return user.error();
  if (!user.value() || user.value()->is_null()) return std::optional<boost::json::value>();
  return std::move(user).value();
}

}  // namespace

Judgement JudgeCredentials(const AuthSettings& auth, std::string_view authorization,
                           http::Session* session, std::chrono::system_clock::time_point now) {
  constexpr std::string_view kBearer = "Bearer ";
  Judgement judged;
  if (!authorization.starts_with(kBearer)) {
    // Sessions are off, so the initial kMissingToken stands.
    if (session == nullptr) return judged;
    auto user = sessionUser(*session);
    if (!user.ok()) {
      judged.verdict = Verdict::kSessionFailed;
      judged.why = user.error().detail();
      return judged;
    }
    judged.caller.user_id = std::move(user).value();
    if (judged.caller.user_id) judged.verdict = Verdict::kPass;
    return judged;
  }
  std::string_view token = authorization.substr(kBearer.size());
  judged.token_length = token.size();
  // Without the emptiness test, an unset static token would equal the empty token of a bare
  // "Bearer " header and let it pass.
  if (!auth.static_token.empty() && SameSecret(token, auth.static_token)) {
    judged.verdict = Verdict::kPass;
    judged.caller.user_id = boost::json::string("static_token");
    judged.caller.auth_method = "static_token";
    return judged;
  }
  auto verified = VerifyToken(auth.token_secret, token, now);
  if (!verified.ok()) {
    judged.verdict = Verdict::kInvalidToken;
    judged.why = verified.error().detail();
    return judged;
  }
  judged.verdict = Verdict::kPass;
  judged.caller.user_id = std::move(verified.value().user_id);
  judged.caller.user_email = std::move(verified.value().email);
  return judged;
}

// Only fills `res`; writing it to the connection is left to the caller.
void sendUnauthorized(http::Response& res, std::string_view message) {
  res.result(401);
  res.set(boost::beast::http::field::content_type, "application/json; charset=utf-8");
  res.body() = http::ErrorJson(message, false);
}

}  // namespace middleware

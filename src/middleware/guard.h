#pragma once
// The request guard's judgement of a request's credentials, and its refusal.

#include <chrono>
#include <string>
#include <string_view>

#include "http/request.h"
#include "middleware/auth_settings.h"

namespace middleware {

enum class Verdict {
  kPass,
  kMissingToken,   // no bearer token, and no session user to fall back on
  kInvalidToken,   // a bearer token that is neither the static token nor a valid signed one
  kSessionFailed,  // no bearer token, and the session store failed to read the session
};

struct Judgement {
  Verdict verdict = Verdict::kMissingToken;
  std::string why;  // for kInvalidToken and kSessionFailed: why it failed, for the log
  size_t token_length = 0;
  http::Caller caller;  // for kPass: who called
};

// Judges the first "Authorization" header value of a request. A value that begins with
// exactly "Bearer " carries a token (the rest, untrimmed), judged alone: the static token
// when it is set and equal (constant-time), else a signed token verified against `now`.
// Without a bearer token the request passes only when `session` (null while sessions are
// off) holds a non-null "user_id"; a session store that fails to read gives kSessionFailed.
Judgement JudgeCredentials(const AuthSettings& auth, std::string_view authorization,
                           http::Session* session, std::chrono::system_clock::time_point now);

// The 401 reply: {"error": message, "success": false}, always compact.
void sendUnauthorized(http::Response& res, std::string_view message);

}  // namespace middleware

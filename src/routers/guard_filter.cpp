/*
 * Decides whether a request may go on to its handler. OPTIONS requests and the login routes skip
 * the credential check and leave req.caller as it was; for the rest, the verdict of
 * JudgeCredentials picks the outcome. A pass stores the caller in the request and returns false,
 * while a refusal writes a 401 or 500 reply and returns true.
 */
#include "routers/guard_filter.h"

#include <chrono>

#include "base/log.h"
#include "controllers/base_controller.h"
#include "middleware/guard.h"

namespace routers {
namespace {

// 500 internal_error, as every handler answers a server failure.
void sessionFailed(const controllers::Services& services, http::Request& req, http::Response& res,
                   const base::Error& why) {
  controllers::Context ctx{services, req, res, {}};
  controllers::jsonError(ctx, controllers::ApiError::kInternalError, &why);
}

}  // namespace

bool GuardFilter(const controllers::Services& services, http::Request& req, http::Response& res) {
  if (req.msg.method_string() == "OPTIONS") return false;
  const std::string_view route = req.route_pattern;
  if (route == kLoginRoute || route == kLoginSessionRoute || route == kLogoutRoute) return false;
  middleware::Judgement judged = middleware::JudgeCredentials(
      services.auth, req.Header(boost::beast::http::field::authorization), req.session.get(),
      std::chrono::system_clock::now());
  switch (judged.verdict) {
    case middleware::Verdict::kPass:
      req.caller = std::move(judged.caller);
      return false;
    case middleware::Verdict::kMissingToken:
      // Looked at only under this verdict, so a request that passes on other credentials goes on
      // even when its session could not be attached.
      if (req.session_failed) {
        // The caller may well hold a logged-in session that the store could not attach: a
        // server failure, not missing credentials.
        base::Error why("the session store failed to attach the request's session");
        sessionFailed(services, req, res, why);
        return true;
      }
      middleware::sendUnauthorized(res, services.catalogue.T("missing_token"));
      return true;
    // The braces give `why` its own scope; without them the jump to the next case label would
    // cross its initialisation, which C++ rejects.
    case middleware::Verdict::kSessionFailed: {
      base::Error why("the session store failed to read a session: " + judged.why);
      sessionFailed(services, req, res, why);
      return true;
    }
    case middleware::Verdict::kInvalidToken:
      // The secret's length only, never the secret.
      base::LogWarning("[JWT-DEBUG] jwtSecretLen=%d tokenLen=%d err=%v valid=%v",
                       services.auth.token_secret.size(), judged.token_length, judged.why, "false");
      middleware::sendUnauthorized(res, services.catalogue.T("invalid_token"));
      return true;
  }
  return false;
}

}  // namespace routers

/*
 * Keeps the authentication secrets and login limits in one process-wide object, written by the
 * Init functions and read through the getters. No lock guards it, so the Init calls must be
 * finished before other threads start to read.
 */
#include "middleware/auth_settings.h"

namespace middleware {
namespace {

struct AuthSettings {
  std::string token_secret;
  std::string static_token;
  int max_attempts = 5;
  int lockout_seconds = 300;
};

AuthSettings& settings() {
  // Built on the first call, whichever function makes it; until the Init functions run, the
  // strings are empty and the limits are 5 and 300.
  static AuthSettings s;
  return s;
}

}  // namespace

void Init(std::string_view token_secret) {
  settings().token_secret = token_secret;
}
void InitStaticToken(std::string_view token) {
  settings().static_token = token;
}
void InitRateLimit(int max_attempts, int lockout_seconds) {
  settings().max_attempts = max_attempts;
  settings().lockout_seconds = lockout_seconds;
}

// Returns a reference to the stored string itself, so a later Init changes what the holder sees.
const std::string& TokenSecret() {
  return settings().token_secret;
}
const std::string& StaticToken() {
  return settings().static_token;
}
int MaxLoginAttempts() {
  return settings().max_attempts;
}
int LockoutSeconds() {
  return settings().lockout_seconds;
}

}  // namespace middleware

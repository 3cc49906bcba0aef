#pragma once
// The secrets and limits that start-up hands to the request guard and the login lockout.

#include <string>

#include "middleware/credentials.h"

namespace middleware {

struct AuthSettings {
  std::string token_secret;  // the bytes that sign and verify bearer tokens
  std::string static_token;  // the static API token; empty: none is accepted
  int max_attempts = 5;      // failed logins before a lockout
  int lockout_seconds = 300;
  AuthConfig users;  // where logins look users up
};

}  // namespace middleware

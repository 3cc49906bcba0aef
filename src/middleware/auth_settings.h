#pragma once
// The secrets and limits that start-up hands to the request guard and the login lockout.
// Written once on the main thread during start-up, read without locks afterwards.

#include <string>
#include <string_view>

namespace middleware {

// Stores the bytes that sign and verify bearer tokens.
void Init(std::string_view token_secret);
// Stores the static API token; an empty token means none is accepted.
void InitStaticToken(std::string_view token);
// Stores the lockout limits: failed logins before a lockout, and its length in seconds.
void InitRateLimit(int max_attempts, int lockout_seconds);

const std::string& TokenSecret();
const std::string& StaticToken();
int MaxLoginAttempts();
int LockoutSeconds();

}  // namespace middleware

#pragma once
// The login endpoints: a user and password answered with a signed bearer token, or with the
// user stored in the server-side session; and the logout that ends that session.

#include "controllers/context.h"

namespace controllers {

struct AuthController {
  static void Login(Context& ctx);         // POST /api/v1/auth/login
  static void LoginSession(Context& ctx);  // POST /api/v1/auth/login-session
  static void Logout(Context& ctx);        // POST /api/v1/auth/logout
};

}  // namespace controllers

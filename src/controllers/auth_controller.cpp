#include "controllers/auth_controller.h"

#include <chrono>
#include <optional>

#include "base/log.h"
#include "controllers/base_controller.h"
#include "controllers/json_body.h"
#include "db/records.h"
#include "http/session_cookie.h"
#include "middleware/credentials.h"
#include "middleware/lockout.h"
#include "middleware/token.h"

namespace controllers {
namespace {

struct User {
  int64_t key = 0;
  std::string identifier;  // the text the user logged in with
};

// The value of `column` in the row, the later of two equal names winning; nothing for NULL
// or a column the row lacks.
std::optional<std::string_view> cell(const db::Records& records, std::string_view column) {
  const auto& row = records.rows.front();
  for (size_t i = records.columns.size(); i-- > 0;) {
    if (records.columns[i] != column) continue;
    if (!row[i]) return std::nullopt;
    return std::string_view(*row[i]);
  }
  return std::nullopt;
}

// The outcome of a credential check: the user, or the error to answer with.
struct Verified {
  std::optional<User> user;
  ApiError failure = ApiError::kInvalidCredentials;
};

// Checks the body's identifier and password against the user table. Sends no reply: the
// failure is answered only once the lockout has counted it.
Verified verifyCredentials(Context& ctx, const boost::json::object& body) {
  const Services& services = ctx.services;
  const middleware::AuthConfig& users = services.auth.users;
  const std::string* column = nullptr;
  std::string identifier;
  for (const std::string& c : users.columns) {
    auto member = body.find(c);
    if (member == body.end()) continue;
    identifier = middleware::ValueText(member->value());
    if (identifier.empty()) continue;
    column = &c;
    break;
  }
  if (column == nullptr) return {std::nullopt, ApiError::kLoginIdentifierRequired};

  db::Value args[] = {identifier};
  auto found =
      db::QueryRecords(*services.pool, middleware::CredentialsSQL(users.table, *column), args);
  // Neither a failing lookup nor an unknown user is told apart from a wrong password, and
  // the database's error is not logged: it could tell which identifiers exist.
  if (!found.ok() || found.value().rows.empty()) return {};
  const db::Records& records = found.value();
  auto stored = cell(records, users.pass_column);
  std::string_view salt;
  if (!users.salt_column.empty()) salt = cell(records, users.salt_column).value_or("");
  auto password = body.find(users.pass_column);
  std::string digest =
      middleware::hashParola(password == body.end() ? std::string(middleware::kNullMarker)
                                                    : middleware::ValueText(password->value()),
                             salt);
  if (!middleware::SameSecret(digest, stored.value_or(middleware::kNullMarker))) return {};

  const models::ModelConfig* table = services.registry.Find(users.table);
  return {User{middleware::UserKey(cell(records, table != nullptr ? table->PKColumn : "id_")),
               std::move(identifier)},
          ApiError::kInvalidCredentials};
}

// The steps both logins share: the lockout, the body, the credentials and their outcome in
// the lockout. The address is the connection's peer, never a header a client could set.
// A lockout that cannot be consulted or updated (one kept in Redis, unreachable) refuses the
// login with 500: no login goes unchecked or uncounted.
std::optional<User> logIn(Context& ctx) {
  middleware::Lockout& lockout = *ctx.services.lockout;
  const std::string address = middleware::ClientAddress(ctx.req.peer);
  auto state = lockout.Check(address);
  if (!state.ok()) {
    jsonError(ctx, ApiError::kInternalError, &state.error());
    return std::nullopt;
  }
  if (state.value().locked) {
    jsonErrorMsg(ctx, ApiError::kTooManyAttempts, state.value().remaining_seconds);
    return std::nullopt;
  }
  auto body = ParseBodyObject(ctx.req.body);
  if (!body.ok()) {
    jsonError(ctx, ApiError::kInvalidJson, &body.error());
    return std::nullopt;
  }
  Verified verified = verifyCredentials(ctx, body.value());
  base::Error recorded = verified.user ? lockout.Succeed(address) : lockout.Fail(address);
  if (recorded) {
    jsonError(ctx, ApiError::kInternalError, &recorded);
    return std::nullopt;
  }
  if (!verified.user) {
    ctx.services.counts.login_failures.Add();
    jsonError(ctx, verified.failure);
  }
  return std::move(verified.user);
}

}  // namespace

void AuthController::Login(Context& ctx) {
  auto user = logIn(ctx);
  if (!user) return;
  auto token = middleware::SignToken(ctx.services.auth.token_secret, user->key, user->identifier,
                                     std::chrono::system_clock::now());
  if (!token.ok()) {
    jsonError(ctx, ApiError::kInternalError, &token.error());
    return;
  }
  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  w.Key("message");
  w.String(ctx.services.catalogue.T("login_success"));
  w.Key("success");
  w.Bool(true);
  w.Key("token");
  w.String(token.value());
  w.EndObject();
  WriteReply(ctx, 200, std::move(body));
}

void AuthController::LoginSession(Context& ctx) {
  const Services& services = ctx.services;
  // Without server-side sessions there is nowhere to keep the user: refused before anything
  // is checked or counted.
  if (!services.sessions || !ctx.req.session) {
    base::Error why(services.sessions
                        ? "the request has no session: the session store failed"
                        : "a session login needs server-side sessions (SessionOn = true)");
    jsonError(ctx, ApiError::kInternalError, &why);
    return;
  }
  auto user = logIn(ctx);
  if (!user) return;
  // The user goes into a session under a new id, never into the one the client came with.
  base::Error err = http::RenewSession(*services.sessions, services.session_cookie, ctx.req,
                                       ctx.res, std::chrono::system_clock::now());
  if (err) {
    jsonError(ctx, ApiError::kInternalError, &err);
    return;
  }
  http::Session& session = *ctx.req.session;
  err = session.Set("user_id", user->key);
  if (!err) err = session.Set("user_email", boost::json::string(user->identifier));
  if (err) {
    jsonError(ctx, ApiError::kInternalError, &err);
    return;
  }
  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  w.Key("email");
  w.String(user->identifier);
  w.Key("message");
  w.String(services.catalogue.T("login_success"));
  w.Key("success");
  w.Bool(true);
  w.Key("user_id");
  w.Int(user->key);
  w.EndObject();
  WriteReply(ctx, 200, std::move(body));
}

void AuthController::Logout(Context& ctx) {
  const Services& services = ctx.services;
  if (services.sessions && ctx.req.session_failed) {
    base::Error why("the session store failed: the session cannot be ended");
    jsonError(ctx, ApiError::kInternalError, &why);
    return;
  }
  if (services.sessions) {
    // A session the store failed to forget may still be valid: no success is claimed, though
    // the client is told to drop its cookie all the same.
    if (base::Error err = http::EndSession(*services.sessions, services.session_cookie, ctx.req,
                                           ctx.res, std::chrono::system_clock::now())) {
      jsonError(ctx, ApiError::kInternalError, &err);
      return;
    }
  }
  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  w.Key("message");
  w.String(services.catalogue.T("logout_success"));
  w.Key("success");
  w.Bool(true);
  w.EndObject();
  WriteReply(ctx, 200, std::move(body));
}

}  // namespace controllers

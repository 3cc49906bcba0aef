#pragma once
// The session cookie: how a client carries its session id, how a request gets its session
// attached when sessions are on, and how a session ends.
//
// Cookies set here have path "/" and are HttpOnly; they carry an expiry (Max-Age and the
// matching Expires) only when the configured lifetime is positive, and otherwise last until
// the client closes. A cookie set on a request that came over HTTPS is also Secure, so that
// the client never sends it over plain HTTP.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/request.h"
#include "http/session_store.h"

namespace http {

inline constexpr std::string_view kDefaultSessionName = "tablegatesessionid";

struct SessionCookieSettings {
  std::string name{kDefaultSessionName};
  int64_t lifetime_seconds = 0;  // positive: the cookie expires after that many seconds
};

// The value of the first cookie named `name` in the request's "Cookie" headers, with
// surrounding blanks and one pair of enclosing double quotes removed.
std::optional<std::string_view> FindCookie(const Message& msg, std::string_view name);

// `t` in the form of an HTTP date: "Wed, 16 Dec 2026 09:05:01 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// Attaches the session named by the request's session cookie, or, when there is none or the
// store does not know it, a new session together with a reply cookie that names it. Answers
// false, after logging why, when the store failed; the request then has no session.
bool AttachSession(SessionStore& store, const SessionCookieSettings& cookie, Request& req,
                   Response& res, std::chrono::system_clock::time_point now);

// Gives the request a new, empty session under a new id in place of the one it has, which
// is removed from the store with its values, and sets the reply cookie to the new id in
// place of any set earlier. A login calls it before it stores the user, so that an id the
// client held before, which another may have planted or seen, never becomes a logged-in
// session. The error is the store's: when no new session could be started the request keeps
// its old one and the reply is unchanged; when the old one could not be removed the request
// has the new one all the same.
base::Error RenewSession(SessionStore& store, const SessionCookieSettings& cookie, Request& req,
                         Response& res, std::chrono::system_clock::time_point now);

// Ends the request's session, if it has one: removes its values, removes it from the store,
// detaches it from the request, and adds a reply cookie that makes the client drop it (an
// empty value that expired at `now`). The error is the store's; the session is detached and
// the cookie added all the same.
base::Error EndSession(SessionStore& store, const SessionCookieSettings& cookie, Request& req,
                       Response& res, std::chrono::system_clock::time_point now);

}  // namespace http

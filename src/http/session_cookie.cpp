/*
 * Ties requests to server-side sessions through one cookie. An incoming request's cookie id is
 * looked up in the store, and a request without a known session gets a fresh one whose id goes
 * back in a Set-Cookie field. Renewal and ending both work on the session already held by the
 * request, and both empty and destroy the old one through the same helper. No state is kept here
 * between calls: it lives in the store, the request and the reply.
 */
#include "http/session_cookie.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace http {
namespace {

namespace bh = boost::beast::http;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "name=value; Path=/[; Expires=...; Max-Age=n]; HttpOnly[; Secure]"
std::string cookieText(std::string_view name, std::string_view value,
                       std::optional<std::chrono::system_clock::time_point> expires,
                       int64_t max_age, bool secure) {
  std::string text;
  text.reserve(name.size() + value.size() + 80);
  text.append(name).append("=").append(value).append("; Path=/");
  // `max_age` is written only together with an expiry, so a caller that passes no `expires` gets a
  // cookie without either attribute, whatever number it gives.
  if (expires) {
    text.append("; Expires=").append(HttpDate(*expires));
    text.append("; Max-Age=").append(std::to_string(max_age));
  }
  text.append("; HttpOnly");
  if (secure) text.append("; Secure");
  return text;
}

// Adds the reply cookie that names the request's session, in place of any cookie of that
// name set earlier in the reply.
void setSessionCookie(const SessionCookieSettings& cookie, const Request& req, Response& res,
                      std::chrono::system_clock::time_point now) {
  // Fields of one name stand next to one another, in the order they were inserted.
  const std::string prefix = cookie.name + "=";
  for (auto it = res.find(bh::field::set_cookie);
       it != res.end() && it->name() == bh::field::set_cookie;) {
    // The prefix includes "=", so replacing "sid" leaves a cookie named "sid2" alone. Erasing
    // yields the next field, which keeps the walk valid.
    it = it->value().starts_with(prefix) ? res.erase(it) : std::next(it);
  }
  std::optional<std::chrono::system_clock::time_point> expires;
  if (cookie.lifetime_seconds > 0) {
    // The expiry of a lifetime beyond a century is a century away, which no time on the
    // clock overflows; Max-Age, which clients prefer, keeps the lifetime as set.
    constexpr int64_t kCentury = 100LL * 365 * 24 * 3600;
    expires = now + std::chrono::seconds(std::min(cookie.lifetime_seconds, kCentury));
  }
  // `req.session` must already be the new session, since its id is read here. Inserting, rather
  // than setting, the field keeps the reply's cookies of other names.
  res.insert(bh::field::set_cookie,
             cookieText(cookie.name, req.session->Id(), expires, cookie.lifetime_seconds, req.tls));
}

// Empties `session` and removes it from the store; the first failure of the two.
base::Error discard(SessionStore& store, Session& session) {
  base::Error err = session.Clear();
  // Destroy runs even when Clear failed, and its error is kept only if Clear gave none. Clearing
  // first matters to other requests that still hold the session object, which may keep its values
  // after Destroy.
  if (base::Error destroyed = store.Destroy(session.Id()); !err) err = std::move(destroyed);
  return err;
}

}  // namespace

// The result is a view into the fields of `msg`, so it must not outlive them or a change to them.
std::optional<std::string_view> FindCookie(const Message& msg, std::string_view name) {
  for (auto it = msg.find(bh::field::cookie); it != msg.end() && it->name() == bh::field::cookie;
       ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = trimBlanks(rest.substr(0, end));
      // Moving on before the checks lets `continue` skip a bad pair. Without the npos case, `end +
      // 1` would wrap to 0 and the last pair would be read for ever.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Only the first "=" splits the pair: "sid=a=b" gives the value "a=b".
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)) != name) continue;
      std::string_view value = trimBlanks(pair.substr(eq + 1));
      // The length check keeps a value that is a single quote character as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names, because those of strftime would follow the process's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

bool AttachSession(SessionStore& store, const SessionCookieSettings& cookie, Request& req,
                   Response& res, std::chrono::system_clock::time_point now) {
  if (auto id = FindCookie(req.msg, cookie.name)) {
    auto found = store.Find(*id);
    // A failing store is not treated as an unknown id: starting a new session here would overwrite
    // the client's cookie, and with it a session that may still exist.
    if (!found.ok()) {
      base::LogError("[Session] the session store failed to find a session: %s", found.error());
      return false;
    }
    if (found.value()) {
      req.session = std::move(found).value();
      return true;
    }
  }
  auto started = store.Start();
  if (!started.ok()) {
    base::LogError("[Session] the session store failed to start a session: %s", started.error());
    return false;
  }
  req.session = std::move(started).value();
  setSessionCookie(cookie, req, res, now);
  return true;
}

base::Error RenewSession(SessionStore& store, const SessionCookieSettings& cookie, Request& req,
                         Response& res, std::chrono::system_clock::time_point now) {
  // Starting comes first, so a failure returns before the request or the reply has been touched.
  auto started = store.Start();
  if (!started.ok()) return started.error();
  SessionPtr old = std::exchange(req.session, std::move(started).value());
  setSessionCookie(cookie, req, res, now);
  return old ? discard(store, *old) : base::Error();
}

base::Error EndSession(SessionStore& store, const SessionCookieSettings& cookie, Request& req,
                       Response& res, std::chrono::system_clock::time_point now) {
  if (!req.session) return {};
  SessionPtr session = std::move(req.session);
  req.session = nullptr;
  base::Error err = discard(store, *session);
  // An expiry of `now` and a Max-Age of 0 make the client drop the cookie; this runs whether or
  // not discarding failed.
  res.insert(bh::field::set_cookie, cookieText(cookie.name, "", now, 0, req.tls));
  return err;
}

}  // namespace http

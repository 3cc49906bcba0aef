#pragma once
// Server-side sessions: sets of named values that a client carries by the id in its session
// cookie. SessionStore is what the HTTP layer, the request guard and the login handlers use;
// MemorySessionStore (memory_session_store.h) keeps sessions in the process, and
// RedisSessionStore (redis_session_store.h) in a Redis server that replicas share.
//
// Values are boost::json::value, so that a store which keeps them elsewhere can write them
// as JSON: the session login keeps "user_id" as an integer and "user_email" as a string.
//
// Every operation may fail (a shared store talks to a server); a failure is an Error value.
// The HTTP layer then leaves the request without a session, and the request guard and the
// login handlers answer 500. The memory store fails only when the random source does, in
// Start.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>
#include <boost/json/value.hpp>

#include "base/result.h"

namespace http {

// Whether `id` has the form of a session id: exactly 32 lower-case hexadecimal digits.
bool IsSessionId(std::string_view id);

// A new session id: 16 bytes of OpenSSL's cryptographic random source (of `library`, the
// default library context when null) written as 32 lower-case hexadecimal digits. When the
// source fails the result is an error, never a weaker id.
base::Result<std::string> NewSessionId(OSSL_LIB_CTX* library = nullptr);

// One session as a request sees it. Each call is one atomic step on that session's values:
// in memory, requests of the same session share one Session and each call takes its own
// lock for its own step only; in Redis, each call is one command or script on the server.
// Either way two requests of one session serialise on each value they read or write, and
// requests of different sessions never wait for one another.
class Session {
 public:
  virtual ~Session() = default;

  // The session's id, fixed for its life; safe to read without a lock.
  virtual const std::string& Id() const = 0;

  // A copy of the value named `name`; nullopt when the session holds none of that name.
  virtual base::Result<std::optional<boost::json::value>> Get(std::string_view name) = 0;
  // Sets `name` to `value`, replacing an earlier value of that name.
  virtual base::Error Set(std::string_view name, boost::json::value value) = 0;
  // Removes the value named `name`, if any.
  virtual base::Error Delete(std::string_view name) = 0;
  // Removes every value.
  virtual base::Error Clear() = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// Thread-safe: every member may be called from any thread.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Creates an empty session under a new id and returns it; its last use is now.
  virtual base::Result<SessionPtr> Start() = 0;

  // The session with id `id`, which counts as a use of it (the idle time starts again).
  // Null when there is none: `id` malformed (checked before any lookup), unknown, destroyed
  // or discarded after being idle too long.
  virtual base::Result<SessionPtr> Find(std::string_view id) = 0;

  // Removes the session with id `id` from the store, if there; later Finds find nothing.
  // Requests that still hold the Session keep a detached object whose values go nowhere (in
  // memory it keeps the values it had; in Redis it reads nothing and writes nowhere).
  virtual base::Error Destroy(std::string_view id) = 0;

  // How many sessions the store holds, for a store that this process keeps; nothing for a
  // store that replicas share, where each replica would report the same sessions.
  virtual std::optional<size_t> Held() const = 0;
};

}  // namespace http

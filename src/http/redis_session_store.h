#pragma once
// Sessions kept in a Redis server (the "redis" session provider), so that every process
// serving the same clients sees the same sessions: a session started on one replica is
// found, changed and destroyed on any other.
//
// Layout: one hash per session under the key `prefix` + id. The field "live" marks the
// session as existing (a hash without fields does not exist in Redis); each value is the
// field "v:" + its name holding the value written as JSON. The key expires after the
// maximum lifetime; Start, Find and Set set that expiry again, so a session lives until it
// has not been used for that long. Redis discards it then; there is no sweep.
//
// What a replica can rely on: each operation is one Redis command or one Lua script, and
// so atomic on the server. Requests of one session on any replicas see each value as the
// last completed Set or Delete of that name left it (the last writer wins per name; values
// of different names never overwrite one another). A destroyed or expired session is never
// brought back: Set and Clear change a session only while its key exists, and Get then
// finds nothing. No operation reads a value to write it back, so none loses another
// replica's write. A Session object caches nothing; every call goes to the server.
//
// Failure: every operation can fail when Redis cannot be reached or does not answer in
// time (RedisClient's time-out); the failure is an Error value, and nothing is retried
// beyond what RedisClient does. Thread-safe: every member of the store and of its sessions
// may be called from any thread; there are no locks here beyond RedisClient's own.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/redis_client.h"
#include "http/session_store.h"

namespace http {

class RedisSessionStore final : public SessionStore {
 public:
  static constexpr std::string_view kDefaultPrefix = "tablegate:session:";
  // A century: longer lifetimes are cut to it, as in the memory store.
  static constexpr std::chrono::seconds kLongestLifetime{100LL * 365 * 24 * 3600};

  // `client` is shared with the session objects handed out, which may outlive the store.
  // `max_lifetime` is moved into 1 s .. kLongestLifetime.
  RedisSessionStore(std::shared_ptr<RedisClient> client, std::chrono::seconds max_lifetime,
                    std::string prefix = std::string(kDefaultPrefix));

  std::chrono::seconds max_lifetime() const { return max_lifetime_; }

  base::Result<SessionPtr> Start() override;
  base::Result<SessionPtr> Find(std::string_view id) override;
  base::Error Destroy(std::string_view id) override;
  // Shared by the replicas: counted in Redis, not here.
  std::optional<size_t> Held() const override { return std::nullopt; }

 private:
  const std::shared_ptr<RedisClient> client_;
  const std::chrono::seconds max_lifetime_;
  const std::string prefix_;
};

}  // namespace http

/*
 * Keeps the login lockout in Redis, one hash per address with the fields "count" and "until".
 * Check and Fail each run one Lua script, which Redis executes as a unit, so simultaneous failures
 * from several replicas cannot lose a count or lock on a stale one. Both scripts must use the same
 * time source, since Check compares its own time with the "until" that Fail wrote. Key expiry does
 * the work of a purge thread, and Redis errors are handed back to the caller.
 */
#include "middleware/redis_lockout.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace middleware {
namespace {

// Both scripts take the time in microseconds as ARGV[1], or read the server's clock when it
// is empty. Lua numbers are doubles: microseconds since 1970 stay exact far beyond this
// century.

// Sets `now`, in microseconds since 1970.
constexpr std::string_view kNow = R"(
local now
if ARGV[1] == '' then
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000000 + tonumber(t[2])
else
  now = tonumber(ARGV[1])
end)";

// The body shares one chunk with kNow and so can use its local `now`. kNow is constexpr and
// therefore ready when the script strings are built during static initialisation.
std::string withNow(std::string_view body) {
  std::string script(kNow);
  script.append(body);
  return script;
}

// Answers the microseconds left in a lockout, 0 when not locked.
const std::string kCheckScript = withNow(R"(
local locked_until = tonumber(redis.call('HGET', KEYS[1], 'until') or '0')
if locked_until > now then return locked_until - now end
return 0)");

// ARGV[2] the maximum, ARGV[3] the duration in microseconds, ARGV[4] the record's expiry in
// milliseconds. Answers {count, 1 when this failure locked the address, else 0}.
const std::string kFailScript = withNow(R"(
local count = redis.call('HINCRBY', KEYS[1], 'count', 1)
local locked = 0
if count >= tonumber(ARGV[2]) then
  redis.call('HSET', KEYS[1], 'until', string.format('%.0f', now + tonumber(ARGV[3])))
  locked = 1
end
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return {count, locked})");

}  // namespace

// An empty clock is kept empty rather than replaced by a local one, because now() uses that to
// select the server's time.
RedisLockout::RedisLockout(std::shared_ptr<http::RedisClient> client, int max_attempts,
                           int lockout_seconds, LoginLockout::Clock clock, std::string prefix)
    : client_(std::move(client)),
      max_attempts_(std::max(max_attempts, 1)),
      duration_(std::max(lockout_seconds, 1)),
      clock_(std::move(clock)),
      prefix_(std::move(prefix)) {}

// Replicas share a record only when they use the same prefix.
std::string RedisLockout::key(std::string_view address) const {
  std::string k = prefix_;
  k.append(address);
  return k;
}

// The empty text makes the scripts read the Redis clock, which gives all replicas one time. An
// injected clock is sent as whole microseconds since its own epoch.
std::string RedisLockout::now() const {
  if (!clock_) return {};
  return std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(clock_().time_since_epoch()).count());
}

base::Result<LockoutState> RedisLockout::Check(std::string_view address) {
  const std::string k = key(address);
  const std::string t = now();
  // "1" is the number of keys: `k` becomes KEYS[1] and `t` becomes ARGV[1].
  auto reply = client_->Command({"EVAL", kCheckScript, "1", k, t});
  if (!reply.ok()) return reply.error();
  if (reply.value().kind != http::RedisReply::Kind::kInteger) {
    return base::Error("the lockout check in Redis gave no number");
  }
  const int64_t left_us = reply.value().integer;
  if (left_us <= 0) return LockoutState{};
  // Integer division drops the fraction before one is added: 1500000 microseconds left gives 2
  // seconds.
  return LockoutState{true, left_us / 1000000 + 1};
}

base::Error RedisLockout::Fail(std::string_view address) {
  const std::string k = key(address);
  const std::string t = now();
  const std::string max = std::to_string(max_attempts_);
  const std::string duration_us =
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(duration_).count());
  // Each failure renews the expiry, which outlasts the lock by the purge interval. With a duration
  // of 300 seconds it is 300 + 600 seconds plus one millisecond, 900001. The count thus survives
  // the end of a lock, and the next failure within that time locks again at once.
  const std::string expiry_ms =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         duration_ + LoginLockout::kPurgeInterval)
                         .count() +
                     1);
  auto reply = client_->Command({"EVAL", kFailScript, "1", k, t, max, duration_us, expiry_ms});
  if (!reply.ok()) return reply.error();
  const auto& r = reply.value();
  if (r.kind != http::RedisReply::Kind::kArray || r.elements.size() != 2) {
    return base::Error("the lockout count in Redis gave no count");
  }
  // The second element is 1 only when this very failure set a lock, so the warning comes from the
  // replica that handled it.
  if (r.elements[1].integer == 1) {
    base::LogWarning("[RateLimit] IP %s blocat dupa %d incercari esuate", address,
                     r.elements[0].integer);
  }
  return {};
}

base::Error RedisLockout::Succeed(std::string_view address) {
  const std::string k = key(address);
  // Deleting the hash drops count and lock together; for an address without a record DEL answers
  // 0, which is no error.
  auto reply = client_->Command({"DEL", k});
  if (!reply.ok()) return reply.error();
  return {};
}

// Logs only: expiry in Redis leaves no background work to start.
base::Error RedisLockout::Start() {
  base::LogInfo("[RateLimit] Activat: max %d incercari esuate, blocare %d secunde", max_attempts_,
                static_cast<long long>(duration_.count()));
  return {};
}

base::Result<int> RedisLockout::Failures(std::string_view address) {
  const std::string k = key(address);
  auto reply = client_->Command({"HGET", k, "count"});
  if (!reply.ok()) return reply.error();
  // A missing record or field comes back as a nil reply, not a string, and counts as no failures.
  if (reply.value().kind != http::RedisReply::Kind::kString) return 0;
  const std::string& text = reply.value().text;
  int count = 0;
  // On text that is not a number from_chars leaves `count` at 0.
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count;
}

}  // namespace middleware

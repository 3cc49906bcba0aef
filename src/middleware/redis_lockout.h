#pragma once
// The login lockout kept in the Redis server that replicas share, so that a client cannot
// try the maximum of passwords on each replica in turn: every replica counts into, and
// checks, the same record of an address.
//
// Layout: one hash per address under `prefix` + address, with the fields "count" (failures
// since the record was created) and "until" (the end of the current or last lockout, in
// microseconds of the clock below; absent while never locked). The timeline is LoginLockout's:
// counting -> locked (from the failure that reaches the maximum, for a full duration) ->
// expired (the count stays at or above the maximum, so the next failure locks again at
// once) -> no record after a success. Instead of a purge pass, each failure sets the key to
// expire one lockout duration and one purge interval (plus a millisecond) later, so the
// record goes when the last purge pass that could leave it would have removed it: not
// locked, and no failure within the last duration, for a whole interval. Until then an
// address whose lock has ended is locked again by its next failure.
//
// Time: by default the Redis server's own clock (TIME, read inside each script), one clock
// for every replica whatever their own clocks say. Tests inject a clock; its time points
// are taken as microseconds since its epoch and passed to the scripts. Remaining seconds are
// rounded as LoginLockout rounds them, to the microsecond.
//
// Atomicity: Check is one read, Fail one Lua script (count, lock, expiry together),
// Succeed one DEL; as with the memory table, a check and the later recording of one login
// are separate steps, so attempts that passed the check before a lock was set are all
// counted. Failure: each call fails when Redis cannot be reached or does not answer within
// RedisClient's time-out. Thread-safe: any thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/redis_client.h"
#include "middleware/lockout.h"

namespace middleware {

class RedisLockout final : public Lockout {
 public:
  static constexpr std::string_view kDefaultPrefix = "tablegate:lockout:";

  // Limits below 1 are taken as 1, as in LoginLockout. An empty `clock` means the server's.
  RedisLockout(std::shared_ptr<http::RedisClient> client, int max_attempts, int lockout_seconds,
               LoginLockout::Clock clock = {}, std::string prefix = std::string(kDefaultPrefix));

  int max_attempts() const { return max_attempts_; }

  base::Result<LockoutState> Check(std::string_view address) override;
  // Logs the same warning as LoginLockout when the failure locks the address.
  base::Error Fail(std::string_view address) override;
  base::Error Succeed(std::string_view address) override;
  // Logs that the lockout is on; there is nothing to start, Redis expires the records.
  base::Error Start() override;
  // Shared by the replicas: counted in Redis, not here.
  std::optional<size_t> LockedOut() const override { return std::nullopt; }

  // Failures counted for `address`; 0 without a record.
  base::Result<int> Failures(std::string_view address);

 private:
  std::string key(std::string_view address) const;
  std::string now() const;  // the injected clock's time in microseconds; empty for the server's

  const std::shared_ptr<http::RedisClient> client_;
  const int max_attempts_;
  const std::chrono::seconds duration_;
  const LoginLockout::Clock clock_;
  const std::string prefix_;
};

}  // namespace middleware

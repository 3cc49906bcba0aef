#pragma once
// The login lockout: failed logins counted per client address, and a lockout of a fixed
// length once an address reaches the maximum. Only the two login endpoints consult it,
// through the Lockout interface. LoginLockout keeps the table in memory, where it is lost
// when the process ends; RedisLockout (redis_lockout.h) keeps it in the Redis server that
// replicas share, with the same timeline.
//
// Per address: no record (never failed, or cleared) -> counting (1 to max - 1 failures) ->
// locked (from the failure that reaches the maximum until its lockout ends) -> expired (not
// locked, the count still at or above the maximum, so the next failure locks again at once
// for a full duration). A success removes the record; so does a purge pass once the
// address is neither locked nor has failed within the last lockout duration.
//
// Time comes from a monotonic clock (std::chrono::steady_clock), so that setting the wall
// clock neither lifts nor stretches a lockout. Tests inject their own clock; it is called
// under the table's lock, and from the purge thread once that runs, so it must be safe to
// call from any thread.
//
// Thread-safe: IsLockedOut, RecordFailure, RecordSuccess, Failures and Purge may be called
// from any thread. Each holds the table's one lock for its own short step, a purge for one
// whole pass. StartPurging is called once by the owner, typically during start-up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/periodic_task.h"
#include "base/result.h"

namespace middleware {

// The key of the lockout table for a connection's peer address: the address without its
// port ("127.0.0.1:5000" -> "127.0.0.1"), an IPv6 address also without its square brackets
// ("[::1]:80" -> "::1"), or the text unchanged when it carries no port ("::1", "10.0.0.1",
// "[::1]"). Request headers such as X-Forwarded-For are never consulted: behind a reverse proxy
// every client shares the proxy's address. http::Request::peer already holds the bare
// address, which this returns unchanged.
std::string ClientAddress(std::string_view peer);

// What IsLockedOut reports.
struct LockoutState {
  bool locked = false;
  // While locked: the time left in whole seconds, the fraction dropped, plus one (299.6 s
  // left gives 300, 0.2 s gives 1, exactly 300 s gives 301); 0 when not locked.
  int64_t remaining_seconds = 0;

  friend bool operator==(const LockoutState&, const LockoutState&) = default;
};

// What the login endpoints use. Thread-safe in every implementation. A failure (only a
// lockout kept elsewhere can fail) is an Error value; the caller must then refuse the login
// rather than let it pass unchecked or uncounted.
class Lockout {
 public:
  virtual ~Lockout() = default;

  // Whether `address` is locked out now, and for how long. Changes nothing.
  virtual base::Result<LockoutState> Check(std::string_view address) = 0;
  // Counts one failed login from `address`, locking it when the count reaches the maximum.
  virtual base::Error Fail(std::string_view address) = 0;
  // Forgets everything about `address`.
  virtual base::Error Succeed(std::string_view address) = 0;
  // Logs that the lockout is on and starts any background work it needs; called once by
  // start-up. The error says why that work could not be started.
  virtual base::Error Start() = 0;
  // How many addresses are locked out now, for a table that this process keeps; nothing for
  // one that replicas share, where each replica would report the same addresses.
  virtual std::optional<size_t> LockedOut() const = 0;
};

// The lockout table in memory. Never fails.
class LoginLockout final : public Lockout {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kPurgeInterval{600};

  // `max_attempts` failures lock an address for `lockout_seconds`. Both are at least 1; a
  // smaller value is taken as 1 (the defaults, 5 and 300, are the caller's to apply). An
  // empty `clock` means std::chrono::steady_clock::now.
  LoginLockout(int max_attempts, int lockout_seconds, Clock clock = {});
  // Stops the purge thread, if started, and joins it before the table goes away.
  ~LoginLockout() override = default;
  LoginLockout(const LoginLockout&) = delete;
  LoginLockout& operator=(const LoginLockout&) = delete;

  int max_attempts() const { return max_attempts_; }
  std::chrono::seconds lockout_duration() const { return duration_; }

  base::Result<LockoutState> Check(std::string_view address) override {
    return IsLockedOut(address);
  }
  base::Error Fail(std::string_view address) override {
    RecordFailure(address);
    return {};
  }
  base::Error Succeed(std::string_view address) override {
    RecordSuccess(address);
    return {};
  }
  // StartPurging with the default interval.
  base::Error Start() override { return StartPurging(); }
  std::optional<size_t> LockedOut() const override;

  // Whether `address` is locked out now, and for how long. Changes nothing.
  LockoutState IsLockedOut(std::string_view address) const;

  // Counts one failed login from `address`. When the count reaches the maximum (or is
  // already past it, after a lockout expired) the address is locked for a full duration
  // from now, and a warning is logged.
  void RecordFailure(std::string_view address);

  // Forgets everything about `address`.
  void RecordSuccess(std::string_view address);

  // Failed logins counted for `address` since its record was created; 0 without a record.
  int Failures(std::string_view address) const;

  // One purge pass: removes every record whose lockout has ended (or that was never locked)
  // and whose last failure lies more than the lockout duration back. Returns how many went.
  size_t Purge();

  // Starts the background thread that runs Purge every `interval` (the first pass one
  // interval from now) until this object is destroyed, and logs that the lockout is on.
  // A second call does nothing. The error says why the thread could not be started.
  base::Error StartPurging(std::chrono::steady_clock::duration interval = kPurgeInterval);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Record {
    int count = 0;
    TimePoint locked_until = TimePoint::min();  // min: never locked
    TimePoint last_attempt = TimePoint::min();
  };

  const int max_attempts_;
  const std::chrono::seconds duration_;
  const Clock clock_;

  mutable std::mutex mu_;
  std::map<std::string, Record, std::less<>> table_;  // guarded by mu_

  base::PeriodicTask purger_;  // last: stops before the table goes away
};

}  // namespace middleware

#include "middleware/lockout.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace middleware {

std::string ClientAddress(std::string_view peer) {
  // "host:port" or "[host]:port"; anything else carries no port and stays as it is.
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return std::string(peer);
  std::string_view host;
  if (peer.front() == '[') {
    const size_t close = peer.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::string(peer);
    host = peer.substr(1, close - 1);
  } else {
    host = peer.substr(0, colon);
    // A bare IPv6 address: its last colon separates no port.
    if (host.find(':') != std::string_view::npos) return std::string(peer);
  }
  const std::string_view port = peer.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::string(peer);
  }
  return std::string(host);
}

LoginLockout::LoginLockout(int max_attempts, int lockout_seconds, Clock clock)
    : max_attempts_(std::max(max_attempts, 1)),
      duration_(std::max(lockout_seconds, 1)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

LockoutState LoginLockout::IsLockedOut(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(address);
  if (it == table_.end()) return {};
  const TimePoint now = clock_();
  // Compared before subtracting: the never-locked time is the clock's minimum.
  if (it->second.locked_until <= now) return {};
  const auto left = it->second.locked_until - now;
  return {true, std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1};
}

void LoginLockout::RecordFailure(std::string_view address) {
  int locked_at = 0;  // the count that locked the address; 0 when it did not
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(address);
    if (it == table_.end()) it = table_.emplace(std::string(address), Record{}).first;
    Record& record = it->second;
    const TimePoint now = clock_();
    ++record.count;
    record.last_attempt = now;
    // The count survives an expired lockout, so the first failure after it locks again.
    if (record.count >= max_attempts_) {
      record.locked_until = now + duration_;
      locked_at = record.count;
    }
  }
  // Written after the lock is released: the log line goes to its writers synchronously.
  if (locked_at > 0) {
    base::LogWarning("[RateLimit] IP %s blocat dupa %d incercari esuate", address, locked_at);
  }
}

void LoginLockout::RecordSuccess(std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = table_.find(address);
  if (it != table_.end()) table_.erase(it);
}

int LoginLockout::Failures(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(address);
  return it == table_.end() ? 0 : it->second.count;
}

std::optional<size_t> LoginLockout::LockedOut() const {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  return static_cast<size_t>(std::count_if(table_.begin(), table_.end(), [&](const auto& entry) {
    return entry.second.locked_until > now;
  }));
}

size_t LoginLockout::Purge() {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  return std::erase_if(table_, [&](const auto& entry) {
    const Record& record = entry.second;
    // As records are written today a lock ends one duration after the failure that set it,
    // so the second test implies the first; the first keeps a locked address should a lock
    // ever be set some other way.
    return now > record.locked_until && now - record.last_attempt > duration_;
  });
}

base::Error LoginLockout::StartPurging(std::chrono::steady_clock::duration interval) {
  if (purger_.running()) return {};
  if (auto err = purger_.Start(interval, [this] { Purge(); })) return err;
  base::LogInfo("[RateLimit] Activat: max %d incercari esuate, blocare %d secunde", max_attempts_,
                static_cast<long long>(duration_.count()));
  return {};
}

}  // namespace middleware

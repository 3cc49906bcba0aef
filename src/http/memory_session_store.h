#pragma once
// Sessions kept in the process's memory (the "memory" session provider). They are lost when
// the process ends, and a session not used for longer than the maximum lifetime is
// discarded by the next sweep.
//
// Locks: the index (id -> session and its last use) has one lock, held by Start, Find and
// Destroy for a lookup or an insertion only, and by Sweep for one pass. Each session's
// values have their own lock, held by one Get, Set, Delete or Clear at a time; no lock is
// held while a request runs, and the index lock is never taken while a session's is held.
//
// Time comes from a monotonic clock (std::chrono::steady_clock); tests inject their own,
// which is called under the index lock, from any request thread and from the sweeper, so
// it must be safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/periodic_task.h"
#include "http/session_store.h"

namespace http {

class MemorySessionStore final : public SessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kDefaultMaxLifetime{3600};
  // A century: longer lifetimes are cut to it, so that times stay far inside the clock's range.
  static constexpr std::chrono::seconds kLongestLifetime{100LL * 365 * 24 * 3600};

  // Sessions idle for longer than `max_lifetime` (between one second and kLongestLifetime;
  // a value outside is moved to the nearer end) are discarded by Sweep. An empty `clock` means
  // std::chrono::steady_clock::now.
  explicit MemorySessionStore(std::chrono::seconds max_lifetime = kDefaultMaxLifetime,
                              Clock clock = {});
  // Stops the sweeper, if started, and joins it before the sessions go away. Sessions that
  // requests still hold stay valid until those requests let go of them.
  ~MemorySessionStore() override = default;
  MemorySessionStore(const MemorySessionStore&) = delete;
  MemorySessionStore& operator=(const MemorySessionStore&) = delete;

  std::chrono::seconds max_lifetime() const { return max_lifetime_; }

  // Fails only when the random source fails; the store is then unchanged.
  base::Result<SessionPtr> Start() override;
  // Never fails.
  base::Result<SessionPtr> Find(std::string_view id) override;
  // Never fails.
  base::Error Destroy(std::string_view id) override;

  // One sweep: discards every session whose last use lies more than the maximum lifetime
  // back. Returns how many went.
  size_t Sweep();

  // Starts the background thread that runs Sweep every `interval` (by default the maximum
  // lifetime; the first sweep one interval from now) until this store is destroyed. A second
  // call does nothing. The error says why the thread could not be started.
  base::Error StartSweeping(std::chrono::steady_clock::duration interval);
  base::Error StartSweeping() { return StartSweeping(max_lifetime_); }

  // How many sessions the store holds now.
  size_t Count() const;
  std::optional<size_t> Held() const override { return Count(); }

 private:
  struct Entry {
    SessionPtr session;
    std::chrono::steady_clock::time_point last_use;
  };

  const std::chrono::seconds max_lifetime_;
  const Clock clock_;

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> sessions_;  // guarded by mu_

  base::PeriodicTask sweeper_;  // last: stops before the sessions go away
};

}  // namespace http

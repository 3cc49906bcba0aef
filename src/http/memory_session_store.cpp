/*
 * Keeps sessions in a map from id to a shared session and the time of its last use. Start adds an
 * entry, Find returns it and renews its time, and Sweep erases entries left unused too long.
 * Erasing drops only the map's reference, so a request still holding the session can go on using
 * it. The map and each session's values are guarded by separate mutexes.
 */
#include "http/memory_session_store.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.h"

namespace http {
namespace {

class MemorySession final : public Session {
 public:
  explicit MemorySession(std::string id) : id_(std::move(id)) {}

  const std::string& Id() const override { return id_; }

  // Returns a copy made under the lock, so later changes to the session do not reach the caller.
  // An absent name gives an empty optional, distinct from a stored JSON null.
  base::Result<std::optional<boost::json::value>> Get(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::optional<boost::json::value>();
    return std::optional<boost::json::value>(it->second);
  }

  base::Error Set(std::string_view name, boost::json::value value) override {
    std::lock_guard lock(mu_);
    values_.insert_or_assign(std::string(name), std::move(value));
    return {};
  }

  base::Error Delete(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(name);
    if (it != values_.end()) values_.erase(it);
    return {};
  }

  base::Error Clear() override {
    std::lock_guard lock(mu_);
    values_.clear();
    return {};
  }

 private:
  const std::string id_;
  std::mutex mu_;
  std::map<std::string, boost::json::value, std::less<>> values_;  // guarded by mu_
};

}  // namespace

// A lifetime of 0 becomes one second.
MemorySessionStore::MemorySessionStore(std::chrono::seconds max_lifetime, Clock clock)
    : max_lifetime_(std::clamp(max_lifetime, std::chrono::seconds(1), kLongestLifetime)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

base::Result<SessionPtr> MemorySessionStore::Start() {
  // Ids come from 128 random bits, so a clash with a live session is practically
  // impossible; should one happen, drawing again is still right.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto id = NewSessionId();
    if (!id.ok()) return id.error();
    auto session = std::make_shared<MemorySession>(id.value());
    std::lock_guard lock(mu_);
    // try_emplace leaves an existing entry untouched, so a clash cannot replace another session;
    // the new object is dropped and another id drawn.
    if (sessions_.try_emplace(std::move(id).value(), Entry{session, clock_()}).second) {
      return SessionPtr(std::move(session));
    }
  }
  return base::Error("three new session ids in a row were already in use");
}

base::Result<SessionPtr> MemorySessionStore::Find(std::string_view id) {
  // Malformed ids are answered as not found without taking the index lock.
  if (!IsSessionId(id)) return SessionPtr();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return SessionPtr();
  // Age is not checked here: an overdue session that has not been swept yet is found and renewed.
  it->second.last_use = clock_();
  return it->second.session;
}

base::Error MemorySessionStore::Destroy(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) sessions_.erase(it);
  return {};
}

size_t MemorySessionStore::Sweep() {
  size_t removed = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    // The comparison is strict: with a lifetime of 3600 seconds, a session idle for exactly 3600
    // stays.
    removed = std::erase_if(
        sessions_, [&](const auto& entry) { return now - entry.second.last_use > max_lifetime_; });
  }
  if (removed > 0) base::LogDebug("[Session] swept %d idle sessions", removed);
  return removed;
}

base::Error MemorySessionStore::StartSweeping(std::chrono::steady_clock::duration interval) {
  return sweeper_.Start(interval, [this] { Sweep(); });
}

size_t MemorySessionStore::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace http

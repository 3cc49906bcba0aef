#include "db/pool.h"

#include <string>
#include <vector>

namespace db {
namespace {

// "30 s" for whole seconds, else "250 ms".
std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

Pool::~Pool() = default;

Pool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->release(std::move(slot_));
}

void Pool::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  max_open_ = n > 0 ? n : 0;
  freed_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<Lease::Slot> surplus;
  {
    std::lock_guard lock(mu_);
    max_idle_ = n > 0 ? n : 0;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      surplus.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
  }
  freed_.notify_all();
}  // surplus connections close here, outside the lock

void Pool::SetConnMaxLifetime(std::chrono::seconds life) {
  std::lock_guard lock(mu_);
  max_life_ = life.count() > 0 ? life : std::chrono::seconds(0);
}

void Pool::SetAcquireTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  acquire_timeout_ = timeout.count() > 0 ? timeout : kDefaultAcquireTimeout;
}

std::chrono::milliseconds Pool::AcquireTimeout() const {
  std::lock_guard lock(mu_);
  return acquire_timeout_;
}

bool Pool::expired(const Lease::Slot& slot) const {
  return max_life_.count() > 0 && std::chrono::steady_clock::now() - slot.born >= max_life_;
}

base::Result<Pool::Lease> Pool::Acquire() {
  // One deadline for the whole call, however many stale connections are dropped on the way.
  const std::chrono::milliseconds timeout = AcquireTimeout();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::unique_lock lock(mu_);
    bool free = freed_.wait_until(
        lock, deadline, [this] { return !idle_.empty() || max_open_ == 0 || open_ < max_open_; });
    if (!free) {
      return base::Error(base::ErrorCode::kTimedOut, "timed out waiting " + describe(timeout) +
                                                         " for a free connection; the limit of " +
                                                         std::to_string(max_open_) +
                                                         " open connections is reached");
    }
    if (!idle_.empty()) {
      Lease::Slot slot = std::move(idle_.back());
      idle_.pop_back();
      if (!expired(slot)) {
        lock.unlock();
        if (slot.conn->Alive()) return Lease(this, std::move(slot));
        lock.lock();
      }
      // Stale or closed by the server: drop it and try again; the slot's connection
      // closes once the lock is released.
      --open_;
      lock.unlock();
      slot.conn.reset();
      freed_.notify_one();
      continue;
    }
    ++open_;  // reserve the slot before connecting outside the lock
    lock.unlock();
    auto conn = connect_();
    if (!conn.ok()) {
      lock.lock();
      --open_;
      lock.unlock();
      freed_.notify_one();
      return conn.error();
    }
    return Lease(this, Lease::Slot{std::move(conn).value(), std::chrono::steady_clock::now()});
  }
}

void Pool::release(Lease::Slot slot) {
  {
    std::lock_guard lock(mu_);
    bool keep = !slot.conn->Broken() && !expired(slot) &&
                static_cast<int>(idle_.size()) < max_idle_ &&
                (max_open_ == 0 || open_ <= max_open_);
    if (keep) {
      idle_.push_back(std::move(slot));
    } else {
      --open_;
    }
  }
  freed_.notify_one();
}  // a connection not kept closes here, outside the lock

base::Error Pool::Query(std::string_view sql, std::span<const Value> args, RowSink& sink) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  return lease.value()->Query(sql, args, sink);
}

base::Error Pool::QueryReadOnly(std::string_view sql, RowSink& sink) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  return lease.value()->QueryReadOnly(sql, sink);
}

base::Result<ExecResult> Pool::Exec(std::string_view sql, std::span<const Value> args) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  return lease.value()->Exec(sql, args);
}

base::Error Pool::Ping() {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  return lease.value()->Ping();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  return {open_, static_cast<int>(idle_.size())};
}

}  // namespace db

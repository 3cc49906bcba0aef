#include "db/pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>

namespace db {
namespace {

// "30 s" for whole seconds, else "250 ms".
std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The largest part of the longest life that a connection may lose to the spread.
constexpr double kLifeSpread = 0.05;

// Connection ids, unique across every pool of the process, so that the id a thread
// remembers cannot name a connection of another pool.
std::atomic<uint64_t> next_id{1};

// The id of the connection that this thread gave back last, to any pool; 0: none.
thread_local uint64_t given_back_here = 0;

}  // namespace

Pool::Pool(Connector connect, PoolClock clock)
    : connect_(std::move(connect)),
      clock_(clock ? std::move(clock) : PoolClock([] { return std::chrono::steady_clock::now(); })),
      random_(std::random_device()()) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  want_.notify_all();
  if (opener_.joinable()) opener_.join();
}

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

bool Pool::expired(const Lease::Slot& slot, std::chrono::steady_clock::time_point now) const {
  if (max_life_.count() == 0) return false;
  return now - slot.born >= std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                max_life_ * slot.life_share);
}

base::Result<Pool::Lease::Slot> Pool::open() {
  auto conn = connectCaught();
  std::unique_lock lock(mu_);
  if (!conn.ok()) {
    --open_;
    lock.unlock();
    freed_.notify_one();
    return conn.error();
  }
  return newSlot(std::move(conn).value());
}

Pool::Lease::Slot Pool::newSlot(ConnectionPtr conn) {
  ++opened_;
  const double share = 1.0 - std::uniform_real_distribution<double>(0.0, kLifeSpread)(random_);
  const auto now = clock_();
  return Lease::Slot{std::move(conn), now, share, now,
                     next_id.fetch_add(1, std::memory_order_relaxed)};
}

void Pool::takeSurplus(std::chrono::steady_clock::time_point now, std::vector<Lease::Slot>& out) {
  // The front holds the connections given back longest ago.
  while (static_cast<int>(idle_.size()) > max_idle_ &&
         now - idle_.front().returned >= kSurplusIdle) {
    out.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
}

base::Result<Pool::Lease> Pool::Acquire() {
  // One deadline for the whole call, however many stale connections are dropped on the way.
  const std::chrono::milliseconds timeout = AcquireTimeout();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool counted = false;  // one wait per borrower, however often it waits
  int asked = 0;         // opens this borrower asked the opener for
  std::unique_lock lock(mu_);
  // Takes back this borrower's opens that the opener has not begun: no longer needed.
  auto withdraw = [&] {
    const int unbegun = std::min(asked, wanted_);
    wanted_ -= unbegun;
    pending_ -= unbegun;
    open_ -= unbegun;
    asked = 0;
  };
  for (;;) {
    if (!idle_.empty()) {
      withdraw();
      const auto now = clock_();
      auto pick = std::prev(idle_.end());
      if (auto mine = ownIdle(now); mine != idle_.end()) pick = mine;
      Lease::Slot slot = std::move(*pick);
      idle_.erase(pick);
      if (!expired(slot, now)) {
        lock.unlock();
        // A connection given back a moment ago was open then; asking costs a system call
        // on every lease.
        if (now - slot.returned < kCheckedAfter || slot.conn->Alive()) {
          return Lease(this, std::move(slot));
        }
        lock.lock();
      }
      // Stale or closed by the server: drop it, outside the lock, and try again; its place
      // may serve a borrower waiting at the limit.
      --open_;
      lock.unlock();
      slot.conn.reset();
      lock.lock();
      freed_.notify_one();
      continue;
    }
    // None is idle. Unless the opens already on their way are enough for the borrowers
    // waiting before this one, the opener thread opens one more, within the limit; this
    // borrower then takes whichever comes first, that connection or one given back.
    const bool ask = canOpen() && pending_ <= waiting_;
    if (ask) {
      ++open_;
      if (!startOpener()) {
        // No thread for it: open here, as a borrower without the opener would.
        lock.unlock();
        auto slot = open();
        if (!slot.ok()) return slot.error();
        return Lease(this, std::move(slot).value());
      }
      ++pending_;
      ++wanted_;
      ++asked;
      want_.notify_one();
    }
    const bool at_limit = !ask && pending_ <= waiting_;  // no open on its way for it
    if (at_limit && !counted) ++waits_;
    counted = counted || at_limit;
    // A failed open ends the wait of those waiting for an open, not of those waiting for
    // a connection to come back.
    const uint64_t failures = failures_;
    auto failed = [&] { return !at_limit && failures_ != failures; };
    const auto began = std::chrono::steady_clock::now();
    ++waiting_;
    const bool woken = freed_.wait_until(lock, deadline, [&] {
      return !idle_.empty() || failed() || (canOpen() && pending_ < waiting_);
    });
    --waiting_;
    if (at_limit) waited_ += std::chrono::steady_clock::now() - began;
    if (!idle_.empty()) continue;
    if (woken && failed()) {
      withdraw();
      return last_failure_;  // the database refused a connection meanwhile
    }
    if (woken) continue;
    withdraw();
    if (counted) ++timeouts_;
    if (!at_limit) {
      return base::Error(base::ErrorCode::kTimedOut,
                         "timed out waiting " + describe(timeout) + " for a connection to open");
    }
    return base::Error(base::ErrorCode::kTimedOut, "timed out waiting " + describe(timeout) +
                                                       " for a free connection; the limit of " +
                                                       std::to_string(max_open_) +
                                                       " open connections is reached");
  }
}

std::deque<Pool::Lease::Slot>::iterator Pool::ownIdle(std::chrono::steady_clock::time_point now) {
  const auto kept = static_cast<std::ptrdiff_t>(std::max(max_idle_, 0));
  auto it = idle_.rbegin();
  for (std::ptrdiff_t from_back = 0; it != idle_.rend(); ++it, ++from_back) {
    if (it->id != given_back_here) continue;
    // Beyond the idle limit only while in use: left alone, it ages out as surplus.
    if (from_back < kept || now - it->returned < kOwnReturnedWithin) return std::prev(it.base());
    break;
  }
  return idle_.end();
}

bool Pool::canOpen() const {
  return max_open_ == 0 || open_ < max_open_;
}

bool Pool::startOpener() {
  if (opener_.joinable()) return true;
  try {
    opener_ = std::thread([this] { runOpener(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Pool::runOpener() {
  std::unique_lock lock(mu_);
  for (;;) {
    want_.wait(lock, [this] { return stopping_ || wanted_ > 0; });
    if (stopping_) return;
    --wanted_;
    lock.unlock();
    base::Result<ConnectionPtr> conn = connectCaught();
    lock.lock();
    --pending_;
    if (!conn.ok()) {
      --open_;
      ++failures_;
      last_failure_ = conn.error();
      freed_.notify_all();
      continue;
    }
    idle_.push_back(newSlot(std::move(conn).value()));
    freed_.notify_one();
  }
}

base::Result<ConnectionPtr> Pool::connectCaught() {
  try {
    return connect_();
  } catch (const std::exception& e) {
    return base::Error(std::string("open a connection: ") + e.what());
  } catch (...) {
    return base::Error("open a connection: an exception that is no std::exception");
  }
}

void Pool::release(Lease::Slot slot) {
  std::vector<Lease::Slot> closing;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    bool keep = !slot.conn->Broken() && slot.conn->Reusable() && !expired(slot, now) &&
                (max_open_ == 0 || open_ <= max_open_);
    if (keep) {
      slot.returned = now;
      given_back_here = slot.id;
      idle_.push_back(std::move(slot));
    } else {
      if (!slot.conn->Broken() && !slot.conn->Reusable()) ++unfit_;
      --open_;
      closing.push_back(std::move(slot));
    }
    takeSurplus(now, closing);
  }
  freed_.notify_one();
}  // connections not kept close here, outside the lock

base::Error Pool::WarmUp(int n) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (static_cast<int>(idle_.size()) >= n || (max_open_ != 0 && open_ >= max_open_)) {
        return {};
      }
      ++open_;
    }
    auto slot = open();
    if (!slot.ok()) return slot.error();
    std::lock_guard lock(mu_);
    idle_.push_front(std::move(slot).value());
    freed_.notify_one();
  }
}

void Pool::Maintain() {
  std::vector<Lease::Slot> closing;
  int replace = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    std::swap(replace, unfit_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        closing.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
        ++replace;
      } else {
        ++it;
      }
    }
    takeSurplus(now, closing);
    replace = std::min(replace, max_idle_ - static_cast<int>(idle_.size()));
    if (max_open_ != 0) replace = std::min(replace, max_open_ - open_);
    replace = std::max(replace, 0);
    open_ += replace;
  }
  closing.clear();  // closed outside the lock
  for (; replace > 0; --replace) {
    auto slot = open();  // uncounts itself on failure
    if (!slot.ok()) {
      std::lock_guard lock(mu_);
      open_ -= replace - 1;  // the rest are not opened either; the next borrower will try
      break;
    }
    std::lock_guard lock(mu_);
    // Older than every connection a borrower gave back: lent after them.
    idle_.push_front(std::move(slot).value());
  }
  freed_.notify_all();
}

base::Error Pool::StartMaintenance(std::chrono::milliseconds interval) {
  return maintenance_.Start(interval, [this] { Maintain(); });
}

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

base::Result<std::optional<int64_t>> Pool::ExecReturningKey(std::string_view sql,
                                                            std::span<const Value> args) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  return lease.value()->ExecReturningKey(sql, args);
}

base::Error Pool::Ping() {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  return lease.value()->Ping();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  // Opens still under way are counted in open_ to keep within the limit, but are not open.
  return {open_ - pending_, static_cast<int>(idle_.size()), opened_, waits_, timeouts_, waited_};
}

}  // namespace db

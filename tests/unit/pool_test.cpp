#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/backends/sqlite_connection.h"
#include "db/records.h"
#include "manual_clock.h"

namespace {

using namespace std::chrono_literals;

// A real SQLite connection that can be told to fail like a lost network connection.
class FaultyConnection final : public db::Connection {
 public:
  explicit FaultyConnection(db::ConnectionPtr real) : real_(std::move(real)) {}
  base::Error Query(std::string_view sql, std::span<const db::Value> args,
                    db::RowSink& sink) override {
    if (fail_next) return breakNow();
    return real_->Query(sql, args, sink);
  }
  base::Error QueryReadOnly(std::string_view sql, db::RowSink& sink) override {
    if (fail_next) return breakNow();
    return real_->QueryReadOnly(sql, sink);
  }
  base::Result<db::ExecResult> Exec(std::string_view sql,
                                    std::span<const db::Value> args) override {
    if (fail_next) return breakNow();
    return real_->Exec(sql, args);
  }
  base::Error Ping() override { return fail_next ? breakNow() : real_->Ping(); }
  bool Alive() override { return alive; }
  bool Broken() const override { return broken_; }
  bool Reusable() const override { return reusable; }

  bool fail_next = false;
  bool alive = true;
  bool reusable = true;

 private:
  base::Error breakNow() {
    broken_ = true;
    return base::Error("connection lost");
  }
  db::ConnectionPtr real_;
  bool broken_ = false;
};

class PoolTest : public ::testing::Test {
 protected:
  std::atomic<int> opened_ = 0;
  std::atomic<bool> hold_opens_ = false;  // while set, a connect waits
  FaultyConnection* last_ = nullptr;
  // The pool's idle times and connection lives follow this clock; its waits for a free
  // connection follow real time.
  testing_support::ManualClock clock_;
  db::Pool pool_{[this]() -> base::Result<db::ConnectionPtr> {
                   while (hold_opens_) std::this_thread::sleep_for(1ms);
                   auto real = db::OpenSqlite(":memory:");
                   if (!real.ok()) return real.error();
                   ++opened_;
                   auto conn = std::make_unique<FaultyConnection>(std::move(real).value());
                   last_ = conn.get();
                   return db::ConnectionPtr(std::move(conn));
                 },
                 clock_.Function()};

  // Borrows a connection into `into`, on the calling thread.
  void borrowInto(std::optional<db::Pool::Lease>& into) {
    auto lease = pool_.Acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().detail();
    into.emplace(std::move(lease).value());
  }
};

TEST_F(PoolTest, ReusesIdleConnections) {
  for (int i = 0; i < 5; ++i) {
    auto v = db::QueryValue(pool_, "SELECT ? + 1", std::vector<db::Value>{int64_t{i}});
    ASSERT_TRUE(v.ok()) << v.error().detail();
    EXPECT_EQ(v.value(), std::to_string(i + 1));
  }
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(pool_.GetStats().open, 1);
  EXPECT_EQ(pool_.GetStats().idle, 1);
}

// Runs each step given to it on a thread of its own, one after the other, and waits for it.
class StepThread {
 public:
  void Run(std::function<void()> step) {
    std::unique_lock lock(mu_);
    step_ = std::move(step);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !step_; });
  }
  ~StepThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || step_; });
      if (!step_) return;
      lock.unlock();
      step_();
      lock.lock();
      step_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> step_;  // the one under way, empty once it has returned
  bool stop_ = false;
  std::thread thread_{[this] { loop(); }};
};

// Each thread gets back the connection it gave back last while that one is idle, though
// another was given back after it, and though it lies beyond the idle limit, having come
// back a moment ago; a thread whose connection is lent, or that has none, gets the most
// recently returned one.
TEST_F(PoolTest, ThreadGetsBackTheConnectionItGaveBack) {
  pool_.SetMaxIdleConns(1);
  StepThread other;
  std::optional<db::Pool::Lease> there, here;
  other.Run([&] { borrowInto(there); });
  borrowInto(here);
  ASSERT_TRUE(there && here);
  db::Connection* theirs = &**there;
  db::Connection* mine = &**here;
  ASSERT_NE(theirs, mine);
  other.Run([&] { there.reset(); });
  here.reset();  // the most recently returned now

  other.Run([&] { borrowInto(there); });
  borrowInto(here);
  ASSERT_TRUE(there && here);
  EXPECT_EQ(&**there, theirs);
  EXPECT_EQ(&**here, mine);

  // A thread without a connection of its own takes the most recently returned; one whose
  // own is lent takes another.
  other.Run([&] { there.reset(); });
  here.reset();
  StepThread fresh;
  std::optional<db::Pool::Lease> third;
  fresh.Run([&] { borrowInto(third); });
  borrowInto(here);
  ASSERT_TRUE(third && here);
  EXPECT_EQ(&**third, mine);
  EXPECT_EQ(&**here, theirs);
  EXPECT_EQ(opened_, 2);
}

// Threads that come back one after another, each long after it gave its connection back,
// take the most recent connection rather than their own, so that the connections beyond
// the idle limit age out as they did before the threads kept their own.
TEST_F(PoolTest, SurplusClosesWhenThreadsTakeTurns) {
  pool_.SetMaxIdleConns(1);
  StepThread threads[3];
  std::optional<db::Pool::Lease> leases[3];
  for (int i = 0; i < 3; ++i) threads[i].Run([&, i] { borrowInto(leases[i]); });
  for (int i = 0; i < 3; ++i) threads[i].Run([&, i] { leases[i].reset(); });
  ASSERT_EQ(pool_.GetStats().idle, 3);
  for (int round = 0; round < 9; ++round) {
    const int i = round % 3;
    clock_.Advance(10s);
    threads[i].Run([&, i] {
      borrowInto(leases[i]);
      leases[i].reset();
    });
  }
  EXPECT_EQ(pool_.GetStats().open, 1);
  EXPECT_EQ(opened_, 3);
}

TEST_F(PoolTest, BorrowerBeyondLimitWaits) {
  pool_.SetMaxOpenConns(2);
  auto a = pool_.Acquire();
  auto b = pool_.Acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  auto third = std::async(std::launch::async, [this] { return pool_.Acquire().ok(); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(opened_, 2);
  // The borrower is counted as its wait begins.
  for (int i = 0; i < 1000 && pool_.GetStats().waits == 0; ++i) std::this_thread::sleep_for(10ms);
  { auto release = std::move(a).value(); }  // gives the connection back
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(opened_, 2);  // the waiter got the returned connection
  db::Pool::Stats stats = pool_.GetStats();
  EXPECT_EQ(stats.opened, 2u);
  EXPECT_EQ(stats.waits, 1u);  // the two that found a connection at once did not wait
  EXPECT_EQ(stats.timeouts, 0u);
  EXPECT_GT(stats.waited, 0ms);
}

// A borrower that finds no idle connection takes one given back before the connect made
// for it ends; that connect goes on, and its connection joins the idle ones.
TEST_F(PoolTest, BorrowerTakesAConnectionGivenBackBeforeItsOwnConnectEnds) {
  auto first = pool_.Acquire();
  ASSERT_TRUE(first.ok());
  hold_opens_ = true;
  auto second = std::async(std::launch::async, [this] { return pool_.Acquire().ok(); });
  // Declared after `second`, so that a failed assertion lets the held connect end before
  // the future waits for the borrower.
  struct LetOpensGo {
    std::atomic<bool>& hold;
    ~LetOpensGo() { hold = false; }
  } let_opens_go{hold_opens_};
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  { auto give_back = std::move(first).value(); }
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(opened_, 1);
  hold_opens_ = false;
  EXPECT_TRUE(testing_support::WaitFor([&] { return pool_.GetStats().idle == 2; }));
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(pool_.GetStats().waits, 0u);  // below the limit: a wait for a connect
}

// A connection that holds too much memory after its statement is closed on return, without
// failing the statement; the next borrower gets a fresh one.
// Closed when it comes back, and replaced once in the background, as an expired one is; a
// broken connection is left for the next borrower to replace.
TEST_F(PoolTest, ConnectionNotWorthKeepingIsClosedOnReturnAndReplaced) {
  ASSERT_FALSE(pool_.Ping());
  EXPECT_EQ(pool_.GetStats().idle, 1);
  last_->reusable = false;
  EXPECT_FALSE(pool_.Ping());
  EXPECT_EQ(pool_.GetStats().open, 0);
  pool_.Maintain();
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(pool_.GetStats().idle, 1);
  pool_.Maintain();
  EXPECT_FALSE(pool_.Ping());
  EXPECT_EQ(opened_, 2);

  last_->fail_next = true;
  EXPECT_TRUE(pool_.Ping());
  pool_.Maintain();
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(pool_.GetStats().open, 0);
}

TEST_F(PoolTest, BrokenConnectionIsReplaced) {
  ASSERT_FALSE(pool_.Ping());
  last_->fail_next = true;
  EXPECT_TRUE(pool_.Ping());  // the statement on the broken connection fails
  EXPECT_EQ(pool_.GetStats().open, 0);
  EXPECT_FALSE(pool_.Ping());  // the next one gets a fresh connection
  EXPECT_EQ(opened_, 2);
}

TEST_F(PoolTest, DeadIdleConnectionIsReplacedBeforeUse) {
  ASSERT_FALSE(pool_.Ping());
  last_->alive = false;  // as when the server closed it while idle
  // Given back a moment ago: lent without asking.
  clock_.Advance(db::Pool::kCheckedAfter - 1ms);
  EXPECT_FALSE(pool_.Ping());
  EXPECT_EQ(opened_, 1);
  clock_.Advance(db::Pool::kCheckedAfter);
  EXPECT_FALSE(pool_.Ping());
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(pool_.GetStats().open, 1);
}

TEST_F(PoolTest, SurplusIdleConnectionsCloseOnlyAfterStayingIdle) {
  pool_.SetMaxIdleConns(1);
  {
    std::vector<db::Pool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool_.Acquire();
      ASSERT_TRUE(lease.ok());
      leases.push_back(std::move(lease).value());
    }
  }
  // Given back all at once: kept for the next burst rather than closed on return.
  EXPECT_EQ(pool_.GetStats().open, 3);
  EXPECT_EQ(pool_.GetStats().idle, 3);
  clock_.Advance(db::Pool::kSurplusIdle - 1ms);
  pool_.Maintain();
  EXPECT_EQ(pool_.GetStats().open, 3);

  // A borrower within the time takes the connection given back last, so the two left
  // idle since the burst are the surplus that goes once its time is up.
  EXPECT_FALSE(pool_.Ping());
  clock_.Advance(1ms);
  pool_.Maintain();
  EXPECT_EQ(pool_.GetStats().open, 1);
  EXPECT_EQ(pool_.GetStats().idle, 1);
  EXPECT_EQ(opened_, 3);

  // Without the background pass, giving a connection back closes the surplus whose time
  // is up.
  {
    auto a = pool_.Acquire();
    auto b = pool_.Acquire();
    ASSERT_TRUE(a.ok() && b.ok());
  }
  EXPECT_EQ(pool_.GetStats().open, 2);
  clock_.Advance(db::Pool::kSurplusIdle);
  EXPECT_FALSE(pool_.Ping());
  EXPECT_EQ(pool_.GetStats().open, 1);
  EXPECT_EQ(opened_, 4);
  pool_.SetMaxIdleConns(0);
  EXPECT_EQ(pool_.GetStats().open, 0);  // an explicit new limit applies at once
}

TEST_F(PoolTest, ExpiredIdleConnectionsAreReplacedInTheBackground) {
  pool_.SetConnMaxLifetime(100s);
  ASSERT_FALSE(pool_.WarmUp(2));
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(pool_.GetStats().idle, 2);

  // Lives are spread over their last 5 %: none ends before 95 s, all have by 100 s.
  clock_.Advance(94s);
  pool_.Maintain();
  EXPECT_EQ(opened_, 2);
  clock_.Advance(6s);
  pool_.Maintain();
  EXPECT_EQ(opened_, 4);
  EXPECT_EQ(pool_.GetStats().open, 2);
  EXPECT_EQ(pool_.GetStats().idle, 2);
  // A borrower finds a fresh connection and opens none.
  EXPECT_FALSE(pool_.Ping());
  EXPECT_EQ(opened_, 4);

  // A connection that expires while lent is closed when it comes back.
  {
    auto lease = pool_.Acquire();
    ASSERT_TRUE(lease.ok());
    clock_.Advance(100s);
  }
  EXPECT_EQ(pool_.GetStats().open, 1);
}

TEST_F(PoolTest, WarmUpStaysWithinTheOpenLimit) {
  pool_.SetMaxOpenConns(2);
  EXPECT_FALSE(pool_.WarmUp(5));
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(pool_.GetStats().idle, 2);
  EXPECT_FALSE(pool_.WarmUp(1));  // already warm
  EXPECT_EQ(opened_, 2);

  db::Pool failing([]() -> base::Result<db::ConnectionPtr> { return base::Error("refused"); });
  base::Error err = failing.WarmUp(3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.detail(), "refused");
  EXPECT_EQ(failing.GetStats().open, 0);
}

TEST_F(PoolTest, MaintenanceRunsInTheBackground) {
  pool_.SetMaxIdleConns(0);
  EXPECT_FALSE(pool_.Ping());
  EXPECT_EQ(pool_.GetStats().open, 1);
  ASSERT_FALSE(pool_.StartMaintenance(1ms));
  clock_.Advance(db::Pool::kSurplusIdle);
  EXPECT_TRUE(testing_support::WaitFor([&] { return pool_.GetStats().open == 0; }));
}

TEST_F(PoolTest, FailedOpenFreesTheSlot) {
  db::Pool failing([]() -> base::Result<db::ConnectionPtr> { return base::Error("refused"); });
  failing.SetMaxOpenConns(1);
  for (int i = 0; i < 3; ++i) {
    auto err = failing.Ping();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.detail(), "refused");
  }
  EXPECT_EQ(failing.GetStats().open, 0);
}

TEST_F(PoolTest, AcquireTimeoutSetting) {
  EXPECT_EQ(pool_.AcquireTimeout(), db::Pool::kDefaultAcquireTimeout);
  EXPECT_EQ(db::Pool::kDefaultAcquireTimeout, 30s);
  struct {
    std::chrono::milliseconds set, want;
  } cases[] = {
      {250ms, 250ms}, {0ms, 30s}, {90s, 90s}, {-5ms, 30s}, {1ms, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.count());
    pool_.SetAcquireTimeout(c.set);
    EXPECT_EQ(pool_.AcquireTimeout(), c.want);
  }
}

// With the one connection lent, every way of borrowing gives up after the time-out with an
// error that says why and how long it waited; the lent connection, once given back, is
// lent again.
TEST_F(PoolTest, BorrowerGivesUpAfterTheAcquireTimeout) {
  pool_.SetMaxOpenConns(1);
  auto held = pool_.Acquire();
  ASSERT_TRUE(held.ok());
  auto timedOut = [](const std::string& how_long) {
    return "timed out waiting " + how_long +
           " for a free connection; the limit of 1 open connections is reached";
  };
  db::RecordCollector rows;
  struct {
    std::string label;
    std::chrono::milliseconds timeout;
    std::string how_long;
    std::function<base::Error()> borrow;
  } cases[] = {
      {"Acquire", 40ms, "40 ms", [&] { return pool_.Acquire().error(); }},
      {"Acquire, whole seconds", 1000ms, "1 s", [&] { return pool_.Acquire().error(); }},
      {"Ping", 40ms, "40 ms", [&] { return pool_.Ping(); }},
      {"Exec", 40ms, "40 ms", [&] { return pool_.Exec("SELECT 1", {}).error(); }},
      {"Query", 40ms, "40 ms", [&] { return pool_.Query("SELECT 1", {}, rows); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pool_.SetAcquireTimeout(c.timeout);
    base::Error err = c.borrow();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.detail(), timedOut(c.how_long));
    EXPECT_EQ(pool_.GetStats().open, 1);  // a waiter that gave up reserved nothing
  }
  EXPECT_EQ(opened_, 1);
  db::Pool::Stats stats = pool_.GetStats();
  EXPECT_EQ(stats.waits, std::size(cases));
  EXPECT_EQ(stats.timeouts, std::size(cases));
  EXPECT_GE(stats.waited, 500ms);  // each wait ran its time out, one of them a second

  { auto release = std::move(held).value(); }
  pool_.SetAcquireTimeout(10s);
  auto again = pool_.Acquire();
  ASSERT_TRUE(again.ok()) << again.error().detail();
  EXPECT_FALSE(again.value()->Ping());
  EXPECT_EQ(opened_, 1);  // the connection given back, not a new one
  EXPECT_EQ(pool_.GetStats().open, 1);
}

}  // namespace

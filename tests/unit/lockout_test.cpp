/*
 * Checks how peer addresses become lockout keys and how failed logins under such a key are
 * counted, locked, forgotten and purged. The lockouts read a ManualClock, so minutes pass without
 * waiting; the scripts from lockout_scripts.h run step by step, with lock state and failure count
 * compared after each. The purge tests start a real background thread, whose passes follow real
 * time while the age of an entry follows the manual clock. The last test lets several threads and
 * the purge work on one lockout at once.
 */
#include "middleware/lockout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lockout_scripts.h"
#include "manual_clock.h"

namespace {

using namespace std::chrono_literals;
using middleware::ClientAddress;
using middleware::LockoutState;
using middleware::LoginLockout;

using testing_support::ManualClock;
using testing_support::WaitFor;

using lockout_scripts::kOpen;
using lockout_scripts::kScripts;
using lockout_scripts::Locked;
using lockout_scripts::Op;
using lockout_scripts::Script;
using lockout_scripts::Step;

// The port is dropped after a single colon, or after a colon right behind the closing bracket.
// "::1" has several colons and no brackets, so it stays whole; "[::1]x:80" has text between
// bracket and colon, so it does too. The brackets go with the port, which gives "[::1]:80" and
// "::1" the same key.
TEST(ClientAddress, PeerWithoutPort) {
  struct Case {
    const char* peer;
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:80", "::1"},
      {"::1", "::1"},
      {"10.0.0.1", "10.0.0.1"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0"},
      {"[2001:db8::7]:65535", "2001:db8::7"},
      {"2001:db8::7", "2001:db8::7"},
      {"localhost:8080", "localhost"},
      {"10.0.0.1:", "10.0.0.1"},  // an empty port is still a port
      {"[::1]", "[::1]"},         // brackets but no port
      {"[::1]x:80", "[::1]x:80"},
      {"[::1:80", "[::1:80"},
      {"a]b:80", "a]b:80"},
      {"10.0.0.1:[80]", "10.0.0.1:[80]"},
      {"/run/tablegate.sock", "/run/tablegate.sock"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAddress(c.peer), c.key) << "peer \"" << c.peer << "\"";
  }
}

class LockoutScript : public testing::TestWithParam<Script> {};

TEST_P(LockoutScript, Runs) {
  const Script& script = GetParam();
  ManualClock clock;
  LoginLockout lockout(script.max_attempts, script.lockout_seconds, clock.Function());
  int n = 0;
  for (const Step& step : script.steps) {
    ++n;
    // The wait comes before the operation, so a step's expectations hold for the moment right
    // after its own action.
    clock.Advance(step.wait);
    // Going through ClientAddress lets steps from different ports of one peer count together.
    const std::string address = ClientAddress(step.peer);
    switch (step.op) {
      case Op::kCheck:
        break;
      case Op::kFail:
        lockout.RecordFailure(address);
        break;
      case Op::kSucceed:
        lockout.RecordSuccess(address);
        break;
      case Op::kPurge:
        (void)lockout.Purge();
        break;
    }
    EXPECT_EQ(lockout.IsLockedOut(address), step.state) << "step " << n;
    EXPECT_EQ(lockout.Failures(address), step.failures) << "step " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LockoutScript, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<Script>& info) {
                           return std::string(info.param.name);
                         });

TEST(LoginLockout, PurgeCountsWhatItRemoved) {
  ManualClock clock;
  LoginLockout lockout(5, 300, clock.Function());
  lockout.RecordFailure("192.0.2.1");
  lockout.RecordFailure("192.0.2.2");
  // One second past the 300, so the first two entries are idle while the third, recorded next, is
  // fresh.
  clock.Advance(301s);
  lockout.RecordFailure("192.0.2.3");
  EXPECT_EQ(lockout.Purge(), 2u);
  EXPECT_EQ(lockout.Purge(), 0u);
  EXPECT_EQ(lockout.Failures("192.0.2.3"), 1);
}

// Only addresses whose lockout runs now count, not those still counting failures or whose
// lockout has ended.
TEST(LoginLockout, LockedOutCountsRunningLockouts) {
  ManualClock clock;
  LoginLockout lockout(2, 60, clock.Function());
  EXPECT_EQ(lockout.LockedOut(), 0u);
  lockout.RecordFailure("192.0.2.1");
  lockout.RecordFailure("192.0.2.1");
  lockout.RecordFailure("192.0.2.2");
  EXPECT_EQ(lockout.LockedOut(), 1u);
  clock.Advance(30s);
  lockout.RecordFailure("192.0.2.2");
  EXPECT_EQ(lockout.LockedOut(), 2u);
  clock.Advance(31s);
  EXPECT_EQ(lockout.LockedOut(), 1u);
  clock.Advance(30s);
  EXPECT_EQ(lockout.LockedOut(), 0u);
}

TEST(LoginLockout, LogsEachLockAndTheStart) {
  ManualClock clock;
  LoginLockout lockout(2, 60, clock.Function());
  testing::internal::CaptureStdout();
  lockout.RecordFailure("::1");
  const std::string after_one = testing::internal::GetCapturedStdout();
  EXPECT_EQ(after_one.find("[RateLimit]"), std::string::npos) << after_one;

  testing::internal::CaptureStdout();
  lockout.RecordFailure("::1");
  // The first lock is over after 61 s but its failures still count, so a single new one locks
  // again at once and the message says 3.
  clock.Advance(61s);
  lockout.RecordFailure("::1");
  ASSERT_FALSE(lockout.StartPurging());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[RateLimit] IP ::1 blocat dupa 2 incercari esuate"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[RateLimit] IP ::1 blocat dupa 3 incercari esuate"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[RateLimit] Activat: max 2 incercari esuate, blocare 60 secunde"),
            std::string::npos)
      << out;
}

TEST(LoginLockout, PurgeThreadStopsPromptlyOnDestruction) {
  ManualClock clock;
  auto lockout = std::make_unique<LoginLockout>(5, 300, clock.Function());
  ASSERT_FALSE(lockout->StartPurging());  // the next pass would be 600 s away
  // Real time is measured, as the manual clock stands still: the destructor has to wake the
  // sleeping thread instead of waiting for its next pass.
  const auto before = std::chrono::steady_clock::now();
  lockout.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(LoginLockout, PurgeThreadRunsPasses) {
  ManualClock clock;
  LoginLockout lockout(5, 300, clock.Function());
  lockout.RecordFailure("192.0.2.1");
  lockout.RecordFailure("192.0.2.2");
  ASSERT_FALSE(lockout.StartPurging(2ms));
  ASSERT_FALSE(lockout.StartPurging(2ms));  // a second start changes nothing
  clock.Advance(200s);
  lockout.RecordFailure("192.0.2.2");
  clock.Advance(101s);
  // Only "192.0.2.1" is idle; the thread's passes remove it, and it must keep "192.0.2.2".
  EXPECT_TRUE(WaitFor([&] { return lockout.Failures("192.0.2.1") == 0; }));
  EXPECT_EQ(lockout.Failures("192.0.2.2"), 2);
}

TEST(LoginLockout, ConcurrentFailuresAreAllCounted) {
  ManualClock clock;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // The shared address reaches the maximum with the very last failure.
  LoginLockout lockout(kThreads * kEach, 300, clock.Function());
  ASSERT_FALSE(lockout.StartPurging(1ms));  // passes run alongside, removing nothing recent
  {
    // The jthreads join when this block ends, so the counts read below are final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&lockout, t] {
        const std::string own = "10.0.0." + std::to_string(t);
        for (int i = 0; i < kEach; ++i) {
          lockout.RecordFailure("10.0.1.1");
          lockout.RecordFailure(own);
          (void)lockout.IsLockedOut("10.0.1.1");
          // Clears the thread's own address after its 101st failure, at i = 100. The 99 failures
          // from i = 101 to 199 remain, which is kEach - kEach / 2 - 1.
          if (i == kEach / 2) lockout.RecordSuccess(own);
        }
      });
    }
  }
  EXPECT_EQ(lockout.Failures("10.0.1.1"), kThreads * kEach);
  // The clock has not moved since the lock began, so its full length is still ahead; the expected
  // figure is one above the 300 configured.
  EXPECT_EQ(lockout.IsLockedOut("10.0.1.1"), Locked(301));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(lockout.Failures("10.0.0." + std::to_string(t)), kEach - kEach / 2 - 1);
  }
}

}  // namespace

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

#include "manual_clock.h"

namespace middleware {

void PrintTo(const LockoutState& state, std::ostream* out) {
  *out << (state.locked ? "locked, " : "open, ") << state.remaining_seconds << " s";
}

}  // namespace middleware

namespace {

using namespace std::chrono_literals;
using middleware::ClientAddress;
using middleware::LockoutState;
using middleware::LoginLockout;

using testing_support::ManualClock;
using testing_support::WaitFor;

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

// One step of a lockout script: let `wait` pass, do `op` for the client whose connection
// comes from `peer`, then expect IsLockedOut and Failures to report `state` and `failures`
// for that client.
enum class Op { kCheck, kFail, kSucceed, kPurge };

struct Step {
  std::chrono::nanoseconds wait;
  Op op;
  const char* peer;
  LockoutState state;
  int failures;
};

struct Script {
  const char* name;
  int max_attempts;
  int lockout_seconds;
  std::vector<Step> steps;
};

constexpr LockoutState kOpen{false, 0};
constexpr LockoutState Locked(int64_t seconds) {
  return {true, seconds};
}

// Four failures with the defaults, from one client.
std::vector<Step> FourFailures(const char* peer) {
  std::vector<Step> steps;
  for (int i = 1; i <= 4; ++i) steps.push_back({0s, Op::kFail, peer, kOpen, i});
  return steps;
}

std::vector<Step> Join(std::vector<Step> first, const std::vector<Step>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

const Script kScripts[] = {
    {"FifthFailureLocksForThreeHundredSeconds", 5, 300,
     Join(FourFailures("192.0.2.1:40000"),
          {
              {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 5},  // exactly 300 s left
              {1ms, Op::kCheck, "192.0.2.1:40001", Locked(300), 5},
              {0s, Op::kCheck, "192.0.2.1:40001", Locked(300), 5},  // checking changes nothing
          })},
    {"RemainingSecondsRoundUpAndTheEndIsFree", 5, 300,
     Join(FourFailures("192.0.2.1:40000"),
          {
              {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 5},
              {200ms, Op::kCheck, "192.0.2.1:40000", Locked(300), 5},   // 299.8 s
              {298800ms, Op::kCheck, "192.0.2.1:40000", Locked(2), 5},  // 1.0 s
              {500ms, Op::kCheck, "192.0.2.1:40000", Locked(1), 5},     // 0.5 s
              {499999999ns, Op::kCheck, "192.0.2.1:40000", Locked(1), 5},
              {1ns, Op::kCheck, "192.0.2.1:40000", kOpen, 5},  // 300 s after the lock
          })},
    {"FailureAfterExpiryLocksAgainAtOnce", 5, 300,
     Join(FourFailures("192.0.2.1:40000"),
          {
              {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 5},
              {300s, Op::kCheck, "192.0.2.1:40000", kOpen, 5},
              {10s, Op::kFail, "192.0.2.1:40000", Locked(301), 6},
              {300s, Op::kCheck, "192.0.2.1:40000", kOpen, 6},
              {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 7},
          })},
    {"SuccessAfterExpiryClearsTheRecord", 5, 300,
     Join(Join(FourFailures("192.0.2.1:40000"),
               {
                   {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 5},
                   {300s, Op::kSucceed, "192.0.2.1:40000", kOpen, 0},
               }),
          Join(FourFailures("192.0.2.1:40000"),
               {{0s, Op::kFail, "192.0.2.1:40000", Locked(301), 5}}))},
    {"SuccessWhileCountingNeedsFiveNewFailures",
     5,
     300,
     {
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 1},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 2},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 3},
         {1s, Op::kSucceed, "192.0.2.1:40000", kOpen, 0},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 1},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 2},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 3},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 4},
         {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 5},
     }},
    // Logins against different users, or over different connections of one proxy, come
    // from one address and add up; another address keeps its own count.
    {"FailuresFromOneAddressAddUp",
     5,
     300,
     {
         {0s, Op::kFail, "198.51.100.7:50001", kOpen, 1},
         {0s, Op::kFail, "198.51.100.7:50002", kOpen, 2},
         {0s, Op::kFail, "203.0.113.9:41000", kOpen, 1},
         {0s, Op::kFail, "198.51.100.7:50003", kOpen, 3},
         {0s, Op::kFail, "198.51.100.7:50001", kOpen, 4},
         {0s, Op::kFail, "198.51.100.7:50004", Locked(301), 5},
         {0s, Op::kCheck, "203.0.113.9:41000", kOpen, 1},
         {0s, Op::kCheck, "[2001:db8::7]:50005", kOpen, 0},
         {0s, Op::kFail, "[2001:db8::7]:50005", kOpen, 1},
         {0s, Op::kCheck, "2001:db8::7", kOpen, 1},
     }},
    {"SuccessOfOneAddressLeavesOthers",
     5,
     300,
     {
         {0s, Op::kFail, "198.51.100.7:50001", kOpen, 1},
         {0s, Op::kFail, "203.0.113.9:41000", kOpen, 1},
         {0s, Op::kSucceed, "203.0.113.9:41001", kOpen, 0},
         {0s, Op::kCheck, "198.51.100.7:50001", kOpen, 1},
         {0s, Op::kSucceed, "192.0.2.200:1", kOpen, 0},  // no record: nothing to forget
     }},
    {"PurgeKeepsTheCountOfARecentFailure",
     5,
     300,
     {
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 1},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 2},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 3},
         {200s, Op::kPurge, "192.0.2.1:40000", kOpen, 3},
         {100s, Op::kPurge, "192.0.2.1:40000", kOpen, 3},  // exactly the duration: not more
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 4},
         {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 5},
     }},
    {"PurgeRemovesAnIdleRecord",
     5,
     300,
     {
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 1},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 2},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 3},
         {300s, Op::kCheck, "192.0.2.1:40000", kOpen, 3},  // the count stands until a pass
         {1ns, Op::kPurge, "192.0.2.1:40000", kOpen, 0},
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 1},
     }},
    {"PurgeKeepsALockedAddress", 5, 300,
     Join(FourFailures("192.0.2.1:40000"),
          {
              {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 5},
              {0s, Op::kPurge, "192.0.2.1:40000", Locked(301), 5},
              {299s, Op::kPurge, "192.0.2.1:40000", Locked(2), 5},
              {1s, Op::kPurge, "192.0.2.1:40000", kOpen, 5},  // lock just ended, not after
              {1ns, Op::kPurge, "192.0.2.1:40000", kOpen, 0},
          })},
    {"OnePurgePassSortsEveryRecord",
     5,
     300,
     {
         {0s, Op::kFail, "192.0.2.1:40000", kOpen, 1},    // idle by the pass
         {200s, Op::kFail, "192.0.2.2:40000", kOpen, 1},  // failed 101 s before the pass
         {0s, Op::kFail, "192.0.2.3:40000", kOpen, 1},
         {0s, Op::kFail, "192.0.2.3:40000", kOpen, 2},
         {0s, Op::kFail, "192.0.2.3:40000", kOpen, 3},
         {0s, Op::kFail, "192.0.2.3:40000", kOpen, 4},
         {0s, Op::kFail, "192.0.2.3:40000", Locked(301), 5},  // locked at the pass
         {101s, Op::kPurge, "192.0.2.1:40000", kOpen, 0},
         {0s, Op::kCheck, "192.0.2.2:40000", kOpen, 1},
         {0s, Op::kCheck, "192.0.2.3:40000", Locked(200), 5},
     }},
    {"MaximumOfOneLocksAtTheFirstFailure",
     1,
     300,
     {
         {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 1},
         {300s, Op::kCheck, "192.0.2.1:40000", kOpen, 1},
         {0s, Op::kFail, "192.0.2.1:40000", Locked(301), 2},
     }},
    {"LimitsBelowOneCountAsOne",
     0,
     -5,
     {
         {0s, Op::kFail, "192.0.2.1:40000", Locked(2), 1},
         {1s, Op::kCheck, "192.0.2.1:40000", kOpen, 1},
     }},
};

void PrintTo(const Script& script, std::ostream* out) {
  *out << script.name;
}

class LockoutScript : public testing::TestWithParam<Script> {};

TEST_P(LockoutScript, Runs) {
  const Script& script = GetParam();
  ManualClock clock;
  LoginLockout lockout(script.max_attempts, script.lockout_seconds, clock.Function());
  int n = 0;
  for (const Step& step : script.steps) {
    ++n;
    clock.Advance(step.wait);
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
  clock.Advance(301s);
  lockout.RecordFailure("192.0.2.3");
  EXPECT_EQ(lockout.Purge(), 2u);
  EXPECT_EQ(lockout.Purge(), 0u);
  EXPECT_EQ(lockout.Failures("192.0.2.3"), 1);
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
  clock.Advance(61s);
  lockout.RecordFailure("::1");
  lockout.StartPurging();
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
  lockout->StartPurging();  // the next pass would be 600 s away
  const auto before = std::chrono::steady_clock::now();
  lockout.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(LoginLockout, PurgeThreadRunsPasses) {
  ManualClock clock;
  LoginLockout lockout(5, 300, clock.Function());
  lockout.RecordFailure("192.0.2.1");
  lockout.RecordFailure("192.0.2.2");
  lockout.StartPurging(2ms);
  lockout.StartPurging(2ms);  // a second start changes nothing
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
  lockout.StartPurging(1ms);  // passes run alongside, removing nothing recent
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&lockout, t] {
        const std::string own = "10.0.0." + std::to_string(t);
        for (int i = 0; i < kEach; ++i) {
          lockout.RecordFailure("10.0.1.1");
          lockout.RecordFailure(own);
          (void)lockout.IsLockedOut("10.0.1.1");
          if (i == kEach / 2) lockout.RecordSuccess(own);
        }
      });
    }
  }
  EXPECT_EQ(lockout.Failures("10.0.1.1"), kThreads * kEach);
  EXPECT_EQ(lockout.IsLockedOut("10.0.1.1"), Locked(301));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(lockout.Failures("10.0.0." + std::to_string(t)), kEach - kEach / 2 - 1);
  }
}

}  // namespace

#pragma once
// The lockout's timeline as scripts of steps, run unchanged against the table in memory
// (unit tests) and the one in Redis (e2e tests), each with an injected clock.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

#include "middleware/lockout.h"

namespace middleware {

inline void PrintTo(const LockoutState& state, std::ostream* out) {
  *out << (state.locked ? "locked, " : "open, ") << state.remaining_seconds << " s";
}

}  // namespace middleware

namespace lockout_scripts {

using namespace std::chrono_literals;
using middleware::LockoutState;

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

inline constexpr LockoutState kOpen{false, 0};
constexpr LockoutState Locked(int64_t seconds) {
  return {true, seconds};
}

// Four failures with the defaults, from one client.
inline std::vector<Step> FourFailures(const char* peer) {
  std::vector<Step> steps;
  for (int i = 1; i <= 4; ++i) steps.push_back({0s, Op::kFail, peer, kOpen, i});
  return steps;
}

inline std::vector<Step> Join(std::vector<Step> first, const std::vector<Step>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

inline const Script kScripts[] = {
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

inline void PrintTo(const Script& script, std::ostream* out) {
  *out << script.name;
}

// Whether the script runs a purge pass, which only the table in memory has.
inline bool Purges(const Script& script) {
  for (const Step& step : script.steps) {
    if (step.op == Op::kPurge) return true;
  }
  return false;
}

}  // namespace lockout_scripts

// The Redis session store and the Redis login lockout against the live test server: the
// same behaviours as the stores in memory (the same value and lockout tables), seen from
// two replicas, plus expiry, a session that stays destroyed, and failures when the server
// cannot be reached or refuses the password.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http/redis_client.h"
#include "http/redis_session_store.h"
#include "middleware/lockout.h"
#include "middleware/redis_lockout.h"

#include "lockout_scripts.h"
#include "manual_clock.h"
#include "session_values.h"
#include "test_redis.h"

namespace {

using namespace std::chrono_literals;
using http::RedisClient;
using http::RedisSessionStore;
using http::SessionPtr;
using middleware::ClientAddress;
using middleware::LockoutState;
using middleware::RedisLockout;
using testing_support::FreshPrefix;
using testing_support::ManualClock;
using testing_support::TestRedisSettings;
using testing_support::WaitFor;
namespace json = boost::json;

std::shared_ptr<RedisClient> NewClient() {
  return std::make_shared<RedisClient>(TestRedisSettings());
}

using session_values::MustFind;
using session_values::MustGet;
using session_values::MustStart;

// Milliseconds until `key` expires: -2 without the key, -1 without an expiry.
int64_t Pttl(RedisClient& client, const std::string& key) {
  auto reply = client.Command({"PTTL", key});
  EXPECT_TRUE(reply.ok()) << reply.error().detail();
  return reply.ok() ? reply.value().integer : -3;
}

// Two replicas: two stores, each with its own connections, on one server and one prefix.
class RedisSessions : public testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_REDIS(); }

  const std::string prefix_ = FreshPrefix("session");
  std::shared_ptr<RedisClient> client_a_ = NewClient();
  std::shared_ptr<RedisClient> client_b_ = NewClient();
  RedisSessionStore a_{client_a_, 3600s, prefix_};
  RedisSessionStore b_{client_b_, 3600s, prefix_};
};

TEST_F(RedisSessions, StartedOnOneReplicaFoundOnTheOther) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    SessionPtr session = MustStart(a_);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(http::IsSessionId(session->Id())) << session->Id();
    ids.insert(session->Id());
    SessionPtr there = MustFind(b_, session->Id());
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(there->Id(), session->Id());
    // A new session expires after the idle lifetime, not never.
    const int64_t ttl = Pttl(*client_a_, prefix_ + session->Id());
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 3600 * 1000);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST_F(RedisSessions, MalformedOrUnknownIdsFindNothing) {
  SessionPtr session = MustStart(a_);
  ASSERT_NE(session, nullptr);
  const std::string id = session->Id();
  std::string unknown = id;
  unknown[0] = unknown[0] == '0' ? '1' : '0';
  const std::string cases[] = {
      "", id.substr(0, 31), id + "0", "*", id.substr(0, 31) + "\n", unknown, std::string(32, 'A'),
  };
  for (const std::string& c : cases) {
    auto found = b_.Find(c);
    ASSERT_TRUE(found.ok()) << found.error().detail();
    EXPECT_EQ(found.value(), nullptr) << "\"" << c << "\"";
  }
  EXPECT_NE(MustFind(b_, id), nullptr);
}

TEST_F(RedisSessions, ValuesRoundTripBetweenReplicas) {
  SessionPtr session = MustStart(a_);
  ASSERT_NE(session, nullptr);
  const auto values = session_values::kinds();
  for (const auto& [name, value] : values) EXPECT_FALSE(session->Set(name, value));

  SessionPtr there = MustFind(b_, session->Id());
  ASSERT_NE(there, nullptr);
  for (const auto& [name, value] : values) {
    auto got = MustGet(there, name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, value) << name;
    EXPECT_EQ(got->kind(), value.kind()) << name;
  }
  EXPECT_EQ(MustGet(there, "missing"), std::nullopt);

  // The last write wins, whichever replica made it.
  EXPECT_FALSE(there->Set("user_id", json::value(std::int64_t{42})));
  EXPECT_EQ(MustGet(session, "user_id"), json::value(std::int64_t{42}));

  EXPECT_FALSE(session->Delete("user_email"));
  EXPECT_EQ(MustGet(there, "user_email"), std::nullopt);
  EXPECT_FALSE(there->Delete("user_email"));  // already gone: nothing to do
  EXPECT_EQ(MustGet(there, "user_id"), json::value(std::int64_t{42}));

  // Clearing keeps the session, empty.
  EXPECT_FALSE(there->Clear());
  for (const auto& [name, value] : values) EXPECT_EQ(MustGet(session, name), std::nullopt);
  EXPECT_NE(MustFind(a_, session->Id()), nullptr);
}

TEST_F(RedisSessions, SessionsKeepTheirOwnValues) {
  SessionPtr one = MustStart(a_);
  SessionPtr two = MustStart(b_);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_FALSE(one->Set("user_id", json::value(1)));
  EXPECT_FALSE(two->Set("user_id", json::value(2)));
  EXPECT_EQ(MustGet(MustFind(b_, one->Id()), "user_id"), json::value(1));
  EXPECT_EQ(MustGet(MustFind(a_, two->Id()), "user_id"), json::value(2));
}

// Destroyed on one replica, gone on the other; a request there that still holds the session
// cannot bring it back by writing to it.
TEST_F(RedisSessions, DestroyedSessionStaysGone) {
  SessionPtr ended = MustStart(a_);
  SessionPtr other = MustStart(a_);
  ASSERT_NE(ended, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(ended->Set("user_id", json::value(7)));

  EXPECT_FALSE(b_.Destroy(ended->Id()));
  EXPECT_EQ(MustFind(a_, ended->Id()), nullptr);
  EXPECT_NE(MustFind(a_, other->Id()), nullptr);

  EXPECT_FALSE(ended->Set("user_email", json::value("late@example.com")));
  EXPECT_FALSE(ended->Clear());
  EXPECT_EQ(MustFind(a_, ended->Id()), nullptr);
  EXPECT_EQ(MustGet(ended, "user_id"), std::nullopt);
  EXPECT_EQ(Pttl(*client_a_, prefix_ + ended->Id()), -2);

  EXPECT_FALSE(b_.Destroy(ended->Id()));  // twice: nothing to do
  EXPECT_FALSE(b_.Destroy("not a session id"));
}

// An idle session expires after the lifetime; each Find starts the idle time again. One
// second is the shortest lifetime, so this waits about two seconds in all.
TEST_F(RedisSessions, IdleSessionsExpireAndFindingRestartsTheIdleTime) {
  RedisSessionStore short_lived(client_a_, 0s, prefix_);  // taken as one second
  EXPECT_EQ(short_lived.max_lifetime(), 1s);
  SessionPtr session = MustStart(short_lived);
  ASSERT_NE(session, nullptr);
  const std::string key = prefix_ + session->Id();
  ASSERT_TRUE(WaitFor([&] { return Pttl(*client_a_, key) < 700; }, 5s));
  EXPECT_NE(MustFind(short_lived, session->Id()), nullptr);
  EXPECT_GT(Pttl(*client_a_, key), 700);  // set back to the full second
  ASSERT_TRUE(WaitFor([&] { return Pttl(*client_a_, key) == -2; }, 5s));
  EXPECT_EQ(MustFind(short_lived, session->Id()), nullptr);
}

TEST_F(RedisSessions, ConcurrentRequestsOnBothReplicas) {
  SessionPtr shared = MustStart(a_);
  ASSERT_NE(shared, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RedisSessionStore& store = t % 2 == 0 ? a_ : b_;
      const std::string mine = "thread_" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        auto found = store.Find(shared->Id());
        if (!found.ok() || !found.value()) {
          ++failures;
          continue;
        }
        if (found.value()->Set(mine, json::value(i))) ++failures;
        auto back = found.value()->Get(mine);
        if (!back.ok() || back.value() != json::value(i)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(MustGet(shared, "thread_" + std::to_string(t)), json::value(kRounds - 1));
  }
}

// Every operation of a store or lockout whose server cannot be used is an error, and the
// error never carries the password.
TEST(RedisFailures, UnreachableOrRefusingServerIsAnError) {
  SKIP_WITHOUT_REDIS();
  testing_support::RefusingPort refusing;
  http::RedisSettings closed = TestRedisSettings();
  closed.port = refusing.port();
  http::RedisSettings wrong_password = TestRedisSettings();
  wrong_password.password = "not-the-password-x9";
  http::RedisSettings no_password = TestRedisSettings();
  no_password.password.clear();
  for (const http::RedisSettings& settings : {closed, wrong_password, no_password}) {
    auto client = std::make_shared<RedisClient>(settings);
    const std::string what = std::to_string(settings.port) + " " + settings.password;
    RedisSessionStore store(client, 3600s, FreshPrefix("failing"));
    auto started = store.Start();
    ASSERT_FALSE(started.ok()) << what;
    EXPECT_EQ(started.error().detail().find(TestRedisSettings().password), std::string::npos);
    EXPECT_EQ(started.error().detail().find("not-the-password"), std::string::npos);
    EXPECT_FALSE(store.Find(std::string(32, 'a')).ok()) << what;
    EXPECT_TRUE(store.Destroy(std::string(32, 'a'))) << what;
    EXPECT_TRUE(client->Ping()) << what;

    RedisLockout lockout(client, 5, 300, {}, FreshPrefix("failing"));
    EXPECT_FALSE(lockout.Check("192.0.2.1").ok()) << what;
    EXPECT_TRUE(lockout.Fail("192.0.2.1")) << what;
    EXPECT_TRUE(lockout.Succeed("192.0.2.1")) << what;
  }
}

// A connection that the server closed while it was idle is replaced by the next command.
TEST(RedisFailures, ClosedIdleConnectionIsReplaced) {
  SKIP_WITHOUT_REDIS();
  auto client = NewClient();
  auto id = client->Command({"CLIENT", "ID"});
  ASSERT_TRUE(id.ok()) << id.error().detail();
  auto killer = NewClient();
  auto killed = killer->Command({"CLIENT", "KILL", "ID", std::to_string(id.value().integer)});
  ASSERT_TRUE(killed.ok()) << killed.error().detail();
  ASSERT_EQ(killed.value().integer, 1);
  auto again = client->Command({"CLIENT", "ID"});
  ASSERT_TRUE(again.ok()) << again.error().detail();
  EXPECT_NE(again.value().integer, id.value().integer);
}

// The lockout's timeline, the same scripts as the table in memory, with the clock injected
// (the purge scripts aside: Redis expires records instead).
class RedisLockoutScript : public testing::TestWithParam<lockout_scripts::Script> {};

TEST_P(RedisLockoutScript, Runs) {
  SKIP_WITHOUT_REDIS();
  using lockout_scripts::Op;
  const lockout_scripts::Script& script = GetParam();
  ManualClock clock;
  auto client = NewClient();
  // Two replicas take turns, each step on the other one.
  const std::string prefix = FreshPrefix("lockout");
  RedisLockout one(client, script.max_attempts, script.lockout_seconds, clock.Function(), prefix);
  RedisLockout two(NewClient(), script.max_attempts, script.lockout_seconds, clock.Function(),
                   prefix);
  int n = 0;
  for (const lockout_scripts::Step& step : script.steps) {
    ++n;
    RedisLockout& acting = n % 2 == 0 ? one : two;
    RedisLockout& looking = n % 2 == 0 ? two : one;
    clock.Advance(step.wait);
    const std::string address = ClientAddress(step.peer);
    switch (step.op) {
      case Op::kCheck:
      case Op::kPurge:
        break;
      case Op::kFail:
        EXPECT_FALSE(acting.Fail(address)) << "step " << n;
        break;
      case Op::kSucceed:
        EXPECT_FALSE(acting.Succeed(address)) << "step " << n;
        break;
    }
    auto state = looking.Check(address);
    ASSERT_TRUE(state.ok()) << state.error().detail();
    EXPECT_EQ(state.value(), step.state) << "step " << n;
    auto failures = looking.Failures(address);
    ASSERT_TRUE(failures.ok()) << failures.error().detail();
    EXPECT_EQ(failures.value(), step.failures) << "step " << n;
  }
}

std::vector<lockout_scripts::Script> ScriptsWithoutPurge() {
  std::vector<lockout_scripts::Script> scripts;
  for (const auto& script : lockout_scripts::kScripts) {
    if (!lockout_scripts::Purges(script)) scripts.push_back(script);
  }
  return scripts;
}

INSTANTIATE_TEST_SUITE_P(Cases, RedisLockoutScript, testing::ValuesIn(ScriptsWithoutPurge()),
                         [](const testing::TestParamInfo<lockout_scripts::Script>& info) {
                           return std::string(info.param.name);
                         });

// On the server's own clock: a lock of one second ends, the count stays, and the next
// failure locks again at once; the record expires one duration and one purge interval
// after the last failure, when the memory table's purge would have removed it at the latest.
TEST(RedisLockoutTimeline, ServerClockLocksAgainAfterTheLockEnds) {
  SKIP_WITHOUT_REDIS();
  auto client = NewClient();
  const std::string prefix = FreshPrefix("lockout");
  RedisLockout lockout(client, 2, 1, {}, prefix);
  ASSERT_FALSE(lockout.Fail("192.0.2.1"));
  ASSERT_FALSE(lockout.Fail("192.0.2.1"));
  auto locked = lockout.Check("192.0.2.1");
  ASSERT_TRUE(locked.ok()) << locked.error().detail();
  EXPECT_TRUE(locked.value().locked);
  EXPECT_GE(locked.value().remaining_seconds, 1);
  EXPECT_LE(locked.value().remaining_seconds, 2);
  EXPECT_TRUE(WaitFor(
      [&] {
        auto state = lockout.Check("192.0.2.1");
        return state.ok() && !state.value().locked;
      },
      5s));
  auto count = lockout.Failures("192.0.2.1");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), 2);

  ASSERT_FALSE(lockout.Fail("192.0.2.1"));
  auto again = lockout.Check("192.0.2.1");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().locked);
  auto ttl = client->Command({"PTTL", prefix + "192.0.2.1"});
  ASSERT_TRUE(ttl.ok()) << ttl.error().detail();
  const int64_t expected_ms = (1 + middleware::LoginLockout::kPurgeInterval.count()) * 1000;
  EXPECT_LE(ttl.value().integer, expected_ms + 1);
  EXPECT_GT(ttl.value().integer, expected_ms - 5000);
  EXPECT_FALSE(lockout.Succeed("192.0.2.1"));  // leaves nothing behind in Redis
}

}  // namespace

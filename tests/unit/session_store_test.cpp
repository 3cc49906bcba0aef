/*
 * Exercises session ids, the in-memory store and the cookie helpers that tie a session to a
 * request and its reply. Most store tests give the store a ManualClock's function, so a session
 * ages when the test calls Advance and the limits can be checked to the nanosecond. The cookie
 * helpers take the current time as an argument, which makes the dates in a reply predictable. Set,
 * Delete, Clear, Destroy, StartSweeping, EndSession and RenewSession return an error that tests
 * true on failure, so EXPECT_FALSE on them means success; AttachSession reads the other way round.
 * At the end, FlakyStore wraps a real store to show what a request is left with when a step fails.
 */
#include "http/session_store.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http/memory_session_store.h"
#include "http/session_cookie.h"

#include "manual_clock.h"
#include "session_values.h"

namespace {

using namespace std::chrono_literals;
using http::IsSessionId;
using http::MemorySessionStore;
using http::NewSessionId;
using http::SessionPtr;
namespace json = boost::json;

using testing_support::ManualClock;
using testing_support::WaitFor;

using session_values::MustFind;
using session_values::MustGet;
using session_values::MustStart;

TEST(SessionId, Form) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The valid form is exactly 32 lower-case hex digits. The entry with a NUL is 16 + 1 + 15 = 32
  // characters long, so only the NUL makes it wrong; it needs the explicit length because
  // construction from a plain literal would stop there. Its literal is split because "\0" followed
  // directly by "12" would be read as the single octal escape \012. The entry in braces also has
  // 32 characters, so a length check alone would accept it.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"00000000000000000000000000000000", true},
      {"ffffffffffffffffffffffffffffffff", true},
      {"0123456789ABCDEF0123456789abcdef", false},  // upper case
      {"0123456789abcdef0123456789abcde", false},   // 31 digits
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdeg0123456789abcdef", false},
      {"0123456789abcdef 123456789abcdef", false},
      {std::string("0123456789abcdef\0"
                   "123456789abcdef",
                   32),
       false},
      {"{0123456789abcdef0123456789abcd}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSessionId(c.id), c.valid) << "\"" << c.id << "\"";
}

TEST(SessionId, FreshIdsHaveTheFormAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = NewSessionId();
    // Stops the test on failure, since the next lines use the value, which a failed result does
    // not have.
    ASSERT_TRUE(id.ok()) << id.error().detail();
    EXPECT_TRUE(IsSessionId(id.value())) << id.value();
    seen.insert(id.value());
  }
  // A set drops duplicates, so a single repeated id would leave fewer than 2000 entries.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(SessionId, FailingRandomSourceIsAnError) {
  // A library context with only the null provider has no random generator at all.
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  ASSERT_NE(library, nullptr);
  OSSL_PROVIDER* null_provider = OSSL_PROVIDER_load(library, "null");
  ASSERT_NE(null_provider, nullptr);
  auto id = NewSessionId(library);
  // EXPECT rather than ASSERT, so that a wrong result still reaches the unload and free calls
  // below. The error is then read only if there is one.
  EXPECT_FALSE(id.ok());
  if (!id.ok()) {
    EXPECT_EQ(id.error().code(), base::ErrorCode::kUnavailable);
    EXPECT_NE(id.error().detail().find("random source failed"), std::string::npos);
  }
  // The provider was loaded into this context, so it is unloaded before the context is freed.
  OSSL_PROVIDER_unload(null_provider);
  OSSL_LIB_CTX_free(library);
}

TEST(MemorySessionStore, StartedSessionsAreDistinctAndFound) {
  ManualClock clock;
  MemorySessionStore store(3600s, clock.Function());
  std::set<std::string> ids;
  std::vector<SessionPtr> sessions;
  for (int i = 0; i < 1000; ++i) {
    SessionPtr session = MustStart(store);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(IsSessionId(session->Id())) << session->Id();
    ids.insert(session->Id());
    sessions.push_back(session);
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(store.Count(), 1000u);
  for (const SessionPtr& session : sessions) {
    // Compares pointers: Find must hand out the very object that Start returned, not an equal
    // copy, or two requests of one session would not see each other's writes.
    EXPECT_EQ(MustFind(store, session->Id()), session);
  }
}

TEST(MemorySessionStore, MalformedOrUnknownIdsFindNothing) {
  ManualClock clock;
  MemorySessionStore store(3600s, clock.Function());
  SessionPtr session = MustStart(store);
  ASSERT_NE(session, nullptr);
  const std::string id = session->Id();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string unknown = id;
  // Changing one digit to another keeps the form valid, so this id passes the form check and fails
  // only because the store, which holds a single session, does not know it.
  unknown[0] = unknown[0] == '0' ? '1' : '0';

  // Several entries keep the length of 32 so that they fail on content alone: append(id, 1) copies
  // from position 1, giving a space and 31 digits, and the newline case is 31 digits and "\n".
  const std::string cases[] = {
      "",
      id.substr(0, 31),
      id + "0",
      std::string(" ").append(id, 1),  // not " " + ...: a false -Wrestrict of g++ 12 at -O3
      id.substr(0, 31) + "\n",
      unknown,
      upper == id ? "not a session" : upper,  // an id of digits only has no upper case
  };
  for (const std::string& c : cases) {
    auto found = store.Find(c);
    // An id that matches nothing is not an error: the result is ok and holds a null pointer.
    // Callers have to check both.
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value(), nullptr) << "\"" << c << "\"";
  }
  EXPECT_EQ(MustFind(store, id), session);
}

TEST(MemorySessionStore, ValuesRoundTrip) {
  ManualClock clock;
  MemorySessionStore store(3600s, clock.Function());
  SessionPtr session = MustStart(store);
  ASSERT_NE(session, nullptr);

  // The table has to contain "list" with the elements 1, "two" and null, because the copy check
  // further down reads it and nothing else in this test sets it.
  const auto values = session_values::kinds();
  for (const auto& [name, value] : values) EXPECT_FALSE(session->Set(name, value));

  // Read back through a second handle of the same session.
  SessionPtr again = MustFind(store, session->Id());
  ASSERT_EQ(again, session);
  for (const auto& [name, value] : values) {
    auto got = MustGet(again, name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, value) << name;
    // Checked apart from equality because Boost.JSON treats a signed and an unsigned integer of
    // the same value as equal, so a changed kind would slip past the comparison above.
    EXPECT_EQ(got->kind(), value.kind()) << name;
  }
  EXPECT_EQ(MustGet(again, "missing"), std::nullopt);

  // A read hands out a copy.
  auto copy = MustGet(session, "list");
  ASSERT_TRUE(copy.has_value());
  // Empties the returned array only. If Get exposed the stored value, the next read would find an
  // empty list instead of three elements.
  copy->as_array().clear();
  EXPECT_EQ(MustGet(session, "list"), json::value(json::array{1, "two", nullptr}));

  EXPECT_FALSE(session->Set("user_id", json::value(std::int64_t{42})));
  EXPECT_EQ(MustGet(session, "user_id"), json::value(std::int64_t{42}));

  EXPECT_FALSE(session->Delete("user_email"));
  EXPECT_EQ(MustGet(session, "user_email"), std::nullopt);
  EXPECT_FALSE(session->Delete("user_email"));  // already gone: nothing to do
  EXPECT_EQ(MustGet(session, "user_id"), json::value(std::int64_t{42}));

  EXPECT_FALSE(session->Clear());
  for (const auto& [name, value] : values) EXPECT_EQ(MustGet(session, name), std::nullopt);
}

TEST(MemorySessionStore, SessionsKeepTheirOwnValues) {
  ManualClock clock;
  MemorySessionStore store(3600s, clock.Function());
  SessionPtr one = MustStart(store);
  SessionPtr two = MustStart(store);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // The same name is written in both sessions with different values, so values kept per name
  // rather than per session would show up as 2 in both reads.
  EXPECT_FALSE(one->Set("user_id", json::value(1)));
  EXPECT_FALSE(two->Set("user_id", json::value(2)));
  EXPECT_EQ(MustGet(one, "user_id"), json::value(1));
  EXPECT_EQ(MustGet(two, "user_id"), json::value(2));
}

TEST(MemorySessionStore, DestroyedSessionIsGone) {
  ManualClock clock;
  MemorySessionStore store(3600s, clock.Function());
  SessionPtr ended = MustStart(store);
  SessionPtr other = MustStart(store);
  ASSERT_NE(ended, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(ended->Set("user_id", json::value(7)));

  EXPECT_FALSE(store.Destroy(ended->Id()));
  EXPECT_EQ(MustFind(store, ended->Id()), nullptr);
  EXPECT_EQ(MustFind(store, other->Id()), other);
  EXPECT_EQ(store.Count(), 1u);

  // A request that still holds the session keeps a detached object.
  EXPECT_EQ(MustGet(ended, "user_id"), json::value(7));
  // The write succeeds on the detached object, but must not put the session back in the store,
  // which the next Find confirms.
  EXPECT_FALSE(ended->Set("user_email", json::value("late@example.com")));
  EXPECT_EQ(MustFind(store, ended->Id()), nullptr);

  EXPECT_FALSE(store.Destroy(ended->Id()));  // twice: nothing to do
  EXPECT_FALSE(store.Destroy("not a session id"));
  EXPECT_EQ(store.Count(), 1u);
}

TEST(MemorySessionStore, SweepDiscardsSessionsIdleLongerThanTheLifetime) {
  struct Case {
    std::chrono::nanoseconds idle;
    bool kept;
  };
  // The limit itself is still within the lifetime: at 3600 s idle the session stays, and one
  // nanosecond more discards it.
  const Case cases[] = {
      {0s, true}, {3599s, true}, {3600s, true}, {3600s + 1ns, false}, {7200s, false},
  };
  for (const Case& c : cases) {
    // A new clock and store for each case, so idle times do not add up from one case to the next.
    ManualClock clock;
    MemorySessionStore store(3600s, clock.Function());
    SessionPtr session = MustStart(store);
    ASSERT_NE(session, nullptr);
    const std::string id = session->Id();
    // Lets go of the test's handle, so the pass meets a session that no request holds.
    // FindingASessionRestartsItsIdleTime covers sessions that are still held, and those are
    // discarded too.
    session.reset();
    clock.Advance(c.idle);
    EXPECT_EQ(store.Sweep(), c.kept ? 0u : 1u) << c.idle.count() << " ns idle";
    // Has to come after Sweep, because a successful Find restarts the idle time and would keep an
    // expired session alive.
    EXPECT_EQ(MustFind(store, id) != nullptr, c.kept) << c.idle.count() << " ns idle";
  }
}

TEST(MemorySessionStore, FindingASessionRestartsItsIdleTime) {
  ManualClock clock;
  MemorySessionStore store(3600s, clock.Function());
  SessionPtr used = MustStart(store);
  SessionPtr idle = MustStart(store);
  ASSERT_NE(used, nullptr);
  ASSERT_NE(idle, nullptr);

  clock.Advance(1800s);
  EXPECT_EQ(MustFind(store, used->Id()), used);
  clock.Advance(1800s + 1ns);
  // At this point the clock stands at 3600 s + 1 ns. The session not looked up has been idle for
  // all of it and goes; the other was found at 1800 s, has been idle for 1800 s + 1 ns and stays.
  EXPECT_EQ(store.Sweep(), 1u);
  EXPECT_EQ(MustFind(store, idle->Id()), nullptr);
  EXPECT_EQ(MustFind(store, used->Id()), used);  // used again, 1800 s after the last use

  // Values do not count as uses: only Find does.
  EXPECT_FALSE(used->Set("user_id", json::value(1)));
  clock.Advance(3600s + 1ns);
  // Counted from the last Find, the session is now 3600 s + 1 ns idle, so it is discarded although
  // the test still holds a handle to it.
  EXPECT_EQ(store.Sweep(), 1u);
  EXPECT_EQ(store.Count(), 0u);
}

TEST(MemorySessionStore, LifetimeBelowOneSecondIsOneSecond) {
  ManualClock clock;
  MemorySessionStore store(0s, clock.Function());
  // A lifetime of zero is raised to one second. The boundary then works as for longer lifetimes:
  // exactly 1 s idle is kept, 1 s + 1 ns is not.
  EXPECT_EQ(store.max_lifetime(), 1s);
  SessionPtr session = MustStart(store);
  ASSERT_NE(session, nullptr);
  clock.Advance(1s);
  EXPECT_EQ(store.Sweep(), 0u);
  clock.Advance(1ns);
  EXPECT_EQ(store.Sweep(), 1u);
}

TEST(MemorySessionStore, SweeperRunsPasses) {
  ManualClock clock;
  MemorySessionStore store(3600s, clock.Function());
  SessionPtr idle = MustStart(store);
  ASSERT_NE(idle, nullptr);
  clock.Advance(3000s);
  SessionPtr fresh = MustStart(store);
  ASSERT_NE(fresh, nullptr);
  ASSERT_FALSE(store.StartSweeping(2ms));
  // Brings the clock to 3601 s. The first session is then 3601 s idle and past the limit, the
  // second, started at 3000 s, only 601 s.
  clock.Advance(601s);
  // No call to Sweep here: the pass happens on the store's own schedule, so the test polls for its
  // effect.
  EXPECT_TRUE(WaitFor([&] { return store.Count() == 1; }));
  EXPECT_EQ(MustFind(store, fresh->Id()), fresh);
}

TEST(MemorySessionStore, SweeperStopsPromptlyOnDestruction) {
  ManualClock clock;
  auto store = std::make_unique<MemorySessionStore>(3600s, clock.Function());
  ASSERT_FALSE(store->StartSweeping());  // the first sweep would be an hour away
  const auto before = std::chrono::steady_clock::now();
  store.reset();
  // Measured on the real clock. A destructor that waited for the next pass would take about an
  // hour, so 5 s leaves ample room for a slow machine and still tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// Requests of one session and of different sessions at once, with the index busy alongside.
// Without the per-session lock the shared session's map would be written from several
// threads at once; without the index lock, Start, Find, Destroy and Sweep would race.
TEST(MemorySessionStore, ConcurrentRequests) {
  ManualClock clock;
  MemorySessionStore store(3600s, clock.Function());
  // The test never advances the clock, so these frequent passes discard nothing. They are here to
  // compete with the worker threads for the index.
  ASSERT_FALSE(store.StartSweeping(1ms));
  SessionPtr shared = MustStart(store);
  ASSERT_NE(shared, nullptr);
  const std::string shared_id = shared->Id();
  shared.reset();

  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  // Sized before the threads start, and each thread writes only its own element, so the vector
  // needs no lock.
  std::vector<std::string> own_ids(kThreads);
  // The workers count failures here, and the test thread does the asserting once they have
  // finished.
  std::atomic<int> failures{0};
  {
    // Each jthread joins in its destructor, so closing this block waits for all workers. The
    // checks after it rely on that: the ids and final values are complete by then.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto own = store.Start();
        if (!own.ok()) {
          ++failures;
          return;
        }
        own_ids[t] = own.value()->Id();
        // A name no other thread writes, so the value read back has to be the one just set,
        // however the threads interleave.
        const std::string mine = "thread_" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          // One request of the shared session: find it, write, read back.
          auto found = store.Find(shared_id);
          if (!found.ok() || found.value() == nullptr) {
            ++failures;
            continue;
          }
          const SessionPtr& session = found.value();
          if (session->Set(mine, json::value(i))) ++failures;
          auto back = session->Get(mine);
          if (!back.ok() || back.value() != json::value(i)) ++failures;
          (void)session->Get("thread_" + std::to_string((t + 1) % kThreads));
          // All threads delete and set this one name, so its value cannot be predicted. Only the
          // success of the calls is checked.
          if (session->Delete("scratch") || session->Set("scratch", json::value(t))) ++failures;

          // One request of its own session.
          auto mine_found = store.Find(own_ids[t]);
          if (!mine_found.ok() || mine_found.value() == nullptr) {
            ++failures;
            continue;
          }
          if (mine_found.value()->Set("count", json::value(i))) ++failures;

          // Sessions coming and going beside them.
          auto passing = store.Start();
          if (!passing.ok() || passing.value()->Set("user_id", json::value(t))) ++failures;
          // Every passing session is destroyed in the round that started it, which keeps the final
          // count independent of the number of rounds.
          if (passing.ok() && store.Destroy(passing.value()->Id())) ++failures;
          (void)store.Count();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  SessionPtr session = MustFind(store, shared_id);
  ASSERT_NE(session, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    // The last round has i = 299, so both the shared session and each thread's own must end with
    // that value; an earlier number would mean a lost write.
    EXPECT_EQ(MustGet(session, "thread_" + std::to_string(t)), json::value(kRounds - 1));
    SessionPtr own = MustFind(store, own_ids[t]);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(MustGet(own, "count"), json::value(kRounds - 1));
  }
  // What remains is the shared session and one per thread, 1 + 4 = 5.
  EXPECT_EQ(store.Count(), 1u + kThreads);
}

TEST(SessionCookie, FindCookie) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> value;
  };
  // An empty value is not the same as a missing cookie: "sid=" gives an empty string, while "sid"
  // without an equals sign gives nothing. Blanks around name and value and the quotes around a
  // value are dropped, the first match wins, and names must match whole, so neither xsid nor sidx
  // counts.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"sid=abc"}, "abc"},
      {{"a=1; sid=abc; b=2"}, "abc"},
      {{"a=1;sid=abc"}, "abc"},
      {{"  sid = abc  "}, "abc"},
      {{"sid=\"abc\""}, "abc"},
      {{"sid="}, ""},
      {{"sid=first; sid=second"}, "first"},
      {{"a=1", "sid=in-second-header"}, "in-second-header"},
      {{"xsid=abc; sidx=def"}, std::nullopt},
      {{"sid"}, std::nullopt},
      {{"SID=abc"}, std::nullopt},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    http::Message msg;
    // insert adds a further Cookie field, where set would replace the earlier one and leave the
    // two-header case with a single header.
    for (const std::string& h : c.headers) msg.insert(boost::beast::http::field::cookie, h);
    auto found = http::FindCookie(msg, "sid");
    std::string shown = c.headers.empty() ? "(none)" : c.headers.front();
    ASSERT_EQ(found.has_value(), c.value.has_value()) << shown;
    if (found) {
      EXPECT_EQ(*found, *c.value) << shown;
    }
  }
}

TEST(SessionCookie, HttpDate) {
  using std::chrono::system_clock;
  EXPECT_EQ(http::HttpDate(system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::HttpDate(system_clock::from_time_t(1797379501)), "Wed, 16 Dec 2026 00:05:01 GMT");
  // 951782400 is 59 days after the start of 2000, 31 for January and 28 for February, which is the
  // 29th because 2000 is a leap year.
  EXPECT_EQ(http::HttpDate(system_clock::from_time_t(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(SessionCookie, LifetimeGivesMaxAgeAndExpiry) {
  MemorySessionStore store;
  http::SessionCookieSettings cookie{"sid", 3600};
  http::Request req;
  http::Response res;
  auto now = std::chrono::system_clock::from_time_t(0);
  ASSERT_TRUE(http::AttachSession(store, cookie, req, res, now));
  ASSERT_NE(req.session, nullptr);
  // With the time at the epoch, a lifetime of 3600 s shows up twice in the cookie: as Max-Age=3600
  // and as an expiry at 01:00:00.
  EXPECT_EQ(res[boost::beast::http::field::set_cookie],
            std::string("sid=")
                .append(req.session->Id())
                .append("; Path=/; Expires=Thu, 01 Jan 1970 01:00:00 GMT; Max-Age=3600; HttpOnly"));
}

TEST(SessionCookie, EndSessionDropsTheSessionAndTheCookie) {
  MemorySessionStore store;
  http::SessionCookieSettings cookie{"sid", 0};
  http::Request req;
  req.session = MustStart(store);
  ASSERT_NE(req.session, nullptr);
  // EndSession resets the request's pointer, so a second handle is needed to look at the session
  // afterwards.
  SessionPtr held = req.session;
  ASSERT_FALSE(held->Set("user_id", 7));
  http::Response res;
  auto now = std::chrono::system_clock::from_time_t(86400);
  EXPECT_FALSE(http::EndSession(store, cookie, req, res, now));
  EXPECT_EQ(req.session, nullptr);
  EXPECT_EQ(MustFind(store, held->Id()), nullptr);
  // Destroy alone leaves a held session its values, as DestroyedSessionIsGone shows. EndSession
  // has to empty it as well, so that another request still holding it no longer sees the user.
  EXPECT_EQ(MustGet(held, "user_id"), std::nullopt);
  // The expiry equals the given time, 86400 s or one day after the epoch, and Max-Age is 0, so the
  // browser drops the cookie at once. Both attributes are sent even though the configured lifetime
  // is 0.
  EXPECT_EQ(res[boost::beast::http::field::set_cookie],
            "sid=; Path=/; Expires=Fri, 02 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly");

  // Without a session there is nothing to end and no cookie.
  http::Response none;
  EXPECT_FALSE(http::EndSession(store, cookie, req, none, now));
  EXPECT_EQ(none.count(boost::beast::http::field::set_cookie), 0u);
}

// A session that came with the request, or one started for it earlier in the reply, is
// replaced: the new id is the only session cookie of the reply, other cookies stay, and the
// old session is gone from the store with its values.
TEST(SessionCookie, RenewSessionReplacesTheSessionAndItsCookie) {
  namespace bh = boost::beast::http;
  MemorySessionStore store;
  http::SessionCookieSettings cookie{"sid", 60};
  auto now = std::chrono::system_clock::from_time_t(0);
  for (bool started_here : {false, true}) {
    SCOPED_TRACE(started_here ? "started in this request" : "came with the request");
    http::Request req;
    http::Response res;
    // The name begins with "sid" on purpose: removing the old session cookie by prefix instead of
    // by whole name would take this one too.
    res.insert(bh::field::set_cookie, "sidebar=1; Path=/");
    if (started_here) {
      // Leaves a sid cookie for the old session in the reply, which RenewSession must take out.
      // The other branch sets the session directly and leaves no such cookie.
      ASSERT_TRUE(http::AttachSession(store, cookie, req, res, now));
    } else {
      req.session = MustStart(store);
    }
    SessionPtr old = req.session;
    ASSERT_FALSE(old->Set("user_id", 7));
    EXPECT_FALSE(http::RenewSession(store, cookie, req, res, now));
    ASSERT_NE(req.session, nullptr);
    EXPECT_NE(req.session->Id(), old->Id());
    EXPECT_NE(MustFind(store, req.session->Id()), nullptr);
    EXPECT_EQ(MustFind(store, old->Id()), nullptr);
    EXPECT_EQ(MustGet(old, "user_id"), std::nullopt);
    EXPECT_EQ(MustGet(req.session, "user_id"), std::nullopt);
    // Collects every Set-Cookie field in order, because indexing the reply by field name gives
    // just one of them and would hide a leftover cookie.
    std::vector<std::string> cookies;
    for (const auto& f : res) {
      if (f.name() == bh::field::set_cookie) cookies.emplace_back(f.value());
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{
                           "sidebar=1; Path=/",
                           "sid=" + req.session->Id() +
                               "; Path=/; Expires=Thu, 01 Jan 1970 00:01:00 GMT; Max-Age=60; "
                               "HttpOnly"}));
  }
}

// A memory store whose Start or Destroy fails on demand, as a shared store's do when its
// server goes away in the middle of a login.
class FlakyStore final : public http::SessionStore {
 public:
  base::Result<SessionPtr> Start() override {
    if (fail_start) return base::Error("store down");
    return inner.Start();
  }
  // Lookups still reach the inner store while Start or Destroy fails, so a test can see what is
  // really in it.
  base::Result<SessionPtr> Find(std::string_view id) override { return inner.Find(id); }
  base::Error Destroy(std::string_view id) override {
    if (fail_destroy) return base::Error("store down");
    return inner.Destroy(id);
  }
  std::optional<size_t> Held() const override { return inner.Held(); }

  // Both start out false so that a test can set up its first session before it makes the store
  // fail.
  bool fail_start = false, fail_destroy = false;
  MemorySessionStore inner;
};

// When no new session can be started the request keeps its session and the reply is
// unchanged; when the old one cannot be removed the request has the new one all the same,
// and the old one holds nothing.
TEST(SessionCookie, RenewSessionWhenTheStoreFails) {
  namespace bh = boost::beast::http;
  http::SessionCookieSettings cookie{"sid", 0};
  for (bool start_fails : {true, false}) {
    SCOPED_TRACE(start_fails ? "Start fails" : "Destroy fails");
    FlakyStore store;
    http::Request req;
    req.session = MustStart(store);
    SessionPtr old = req.session;
    ASSERT_FALSE(old->Set("user_id", 7));
    // Set only after the old session exists, since MustStart goes through the same Start. Exactly
    // one of the two flags is true in each round.
    store.fail_start = start_fails;
    store.fail_destroy = !start_fails;
    http::Response res;
    // An error comes back in both rounds, even when the request has already moved to the new
    // session, so the error alone does not tell a caller which session the request holds.
    EXPECT_TRUE(http::RenewSession(store, cookie, req, res, std::chrono::system_clock::now()));
    if (start_fails) {
      EXPECT_EQ(req.session, old);
      EXPECT_EQ(res.count(bh::field::set_cookie), 0u);
      EXPECT_EQ(MustGet(old, "user_id"), json::value(7));
    } else {
      ASSERT_NE(req.session, nullptr);
      EXPECT_NE(req.session->Id(), old->Id());
      // With a lifetime of 0 the cookie carries neither Expires nor Max-Age, so it lasts until the
      // browser session ends.
      EXPECT_EQ(res[bh::field::set_cookie], "sid=" + req.session->Id() + "; Path=/; HttpOnly");
      // The old session could not be removed from the store, so emptying it is what keeps its id
      // from leading to the user's values.
      EXPECT_EQ(MustGet(old, "user_id"), std::nullopt);
      EXPECT_NE(MustFind(store, req.session->Id()), nullptr);
    }
  }
}

}  // namespace

// The statement cache on its own, with handles that log when they are destroyed: which
// entry a full cache gives up, what Find and Erase hand back, that every handle is destroyed
// exactly once, and that keys keep working however entries move around.

#include "db/statement_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// A move-only handle that adds its name to a log when it is destroyed while it still owns
// its statement; a moved-from handle owns nothing and logs nothing.
class Tracked {
 public:
  Tracked(std::string name, std::vector<std::string>* destroyed)
      : name_(std::move(name)), destroyed_(destroyed) {}
  Tracked(Tracked&& other) noexcept
      : name_(std::move(other.name_)), destroyed_(std::exchange(other.destroyed_, nullptr)) {}
  Tracked& operator=(Tracked&& other) noexcept {
    if (this != &other) {
      release();
      name_ = std::move(other.name_);
      destroyed_ = std::exchange(other.destroyed_, nullptr);
    }
    return *this;
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { release(); }

  const std::string& name() const { return name_; }

 private:
  void release() {
    if (destroyed_ != nullptr) destroyed_->push_back(name_);
    destroyed_ = nullptr;
  }

  std::string name_;
  std::vector<std::string>* destroyed_;
};

using Cache = db::StatementCache<Tracked>;

// Texts one byte past the longest that the cache keeps among the others.
const std::string kLong1 = std::string(Cache::kLongestKeptText, 'x').append("1");
const std::string kLong2 = std::string(Cache::kLongestKeptText, 'x').append("2");

std::string nameOf(const std::optional<Tracked>& handle) {
  return handle ? handle->name() : "";
}

// One call on the cache. '+' inserts a handle called `handle` for `sql` and expects `back`
// to be the handle it gives up; '?' finds `sql` and expects the handle found; '-' erases
// `sql` and expects the handle erased. An empty `back` expects none.
struct Step {
  char op;
  std::string sql;
  std::string back;
  std::string handle = {};
};

struct Scenario {
  std::string name;
  size_t capacity;
  std::vector<Step> steps;
  std::vector<std::string> left;  // the handles still cached at the end, in any order
};

TEST(StatementCache, KeepsTheMostRecentlyUsedAndHandsBackWhatLeaves) {
  const Scenario scenarios[] = {
      {"a full cache gives up the entry inserted first",
       3,
       {{'+', "a", "", "A"},
        {'+', "b", "", "B"},
        {'+', "c", "", "C"},
        {'+', "d", "A", "D"},
        {'?', "a", ""},
        {'?', "b", "B"}},
       {"B", "C", "D"}},
      {"a found entry outlives older ones, in the order they were last used",
       3,
       {{'+', "a", "", "A"},
        {'+', "b", "", "B"},
        {'+', "c", "", "C"},
        {'?', "a", "A"},
        {'?', "b", "B"},
        {'+', "d", "C", "D"},
        {'+', "e", "A", "E"},
        {'+', "f", "B", "F"}},
       {"D", "E", "F"}},
      {"a miss changes nothing",
       2,
       {{'+', "a", "", "A"}, {'+', "b", "", "B"}, {'?', "zz", ""}, {'+', "c", "A", "C"}},
       {"B", "C"}},
      {"erasing frees a place and forgets the text",
       3,
       {{'+', "a", "", "A"},
        {'+', "b", "", "B"},
        {'+', "c", "", "C"},
        {'-', "b", "B"},
        {'?', "b", ""},
        {'-', "b", ""},
        {'+', "d", "", "D"},
        {'+', "e", "A", "E"}},
       {"C", "D", "E"}},
      {"inserting a cached text replaces its handle and makes it the most recent",
       3,
       {{'+', "a", "", "A1"},
        {'+', "b", "", "B"},
        {'+', "c", "", "C"},
        {'+', "a", "A1", "A2"},
        {'?', "a", "A2"},
        {'+', "d", "B", "D"}},
       {"A2", "C", "D"}},
      {"texts differing only in case or blanks are different statements",
       3,
       {{'+', "SELECT 1", "", "upper"},
        {'+', "select 1", "", "lower"},
        {'+', "SELECT 1 ", "", "blank"},
        {'?', "SELECT 1", "upper"},
        {'?', "select 1", "lower"},
        {'?', "SELECT  1", ""}},
       {"upper", "lower", "blank"}},
      {"long texts share one place of their own, outside the capacity",
       2,
       {{'+', "a", "", "A"},
        {'+', "b", "", "B"},
        {'+', kLong1, "", "L1"},
        {'?', "a", "A"},
        {'?', kLong1, "L1"},
        {'+', kLong2, "L1", "L2"},
        {'?', kLong1, ""},
        {'?', "b", "B"},
        {'+', kLong2, "L2", "L3"},
        {'-', kLong2, "L3"},
        {'?', kLong2, ""},
        {'+', kLong1, "", "L4"},
        {'+', "c", "A", "C"}},
       {"B", "C", "L4"}},
      {"a capacity of one keeps the last insert",
       1,
       {{'+', "a", "", "A"}, {'+', "b", "A", "B"}, {'?', "b", "B"}},
       {"B"}},
      {"a capacity of zero is taken as one",
       0,
       {{'+', "a", "", "A"}, {'?', "a", "A"}, {'+', "b", "A", "B"}},
       {"B"}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> destroyed;
    std::vector<std::string> inserted;
    {
      Cache cache(s.capacity);
      for (const Step& step : s.steps) {
        SCOPED_TRACE(std::string(1, step.op) + step.sql);
        destroyed.clear();
        std::string back;
        if (step.op == '+') {
          inserted.push_back(step.handle);
          auto result = cache.Insert(step.sql, Tracked(step.handle, &destroyed));
          EXPECT_EQ(result.handle.name(), step.handle);
          back = nameOf(result.dropped);
          EXPECT_TRUE(destroyed.empty()) << "a handle handed back is the caller's to destroy";
        } else if (step.op == '?') {
          const Tracked* found = cache.Find(step.sql);
          back = found != nullptr ? found->name() : "";
        } else {
          back = nameOf(cache.Erase(step.sql));
        }
        EXPECT_EQ(back, step.back);
        // The only handle destroyed by this step is one that Insert or Erase handed back,
        // once the caller let go of it; a found handle stays in the cache.
        const bool handed_back = step.op != '?' && !back.empty();
        EXPECT_EQ(destroyed,
                  handed_back ? std::vector<std::string>{back} : std::vector<std::string>{});
      }
      EXPECT_EQ(cache.size(), s.left.size());
      EXPECT_EQ(cache.capacity(), std::max<size_t>(s.capacity, 1));
      destroyed.clear();
    }
    // Destroying the cache destroys what it still held, each once.
    std::vector<std::string> left = s.left;
    std::sort(left.begin(), left.end());
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, left);
  }
}

// A long run of finds, inserts and erases over more texts than fit, checked against a plain
// list kept in the same order. Every text is passed in one buffer that the test overwrites
// between calls, and half the texts are too long for a string's inline storage, so a key
// that viewed the caller's text, or a node that moved, would show up as wrong answers here
// and as a use after free under the address sanitizer.
TEST(StatementCache, KeysStayValidThroughManyMoves) {
  constexpr size_t kCapacity = 16;
  constexpr int kTexts = 40;
  constexpr int kSteps = 20000;
  std::vector<std::string> texts;
  for (int k = 0; k < kTexts; ++k) {
    std::string text = "SELECT " + std::to_string(k);
    if (k % 2 == 1) text += " FROM a_table_with_a_name_long_enough_to_live_on_the_heap_" + text;
    texts.push_back(std::move(text));
  }

  std::vector<std::string> destroyed;
  Cache cache(kCapacity);
  std::vector<std::string> model;                 // texts, most recently used first
  std::map<std::string, const Tracked*> address;  // where each cached handle lives
  std::map<std::string, int> generation;          // to tell a text's handles apart
  std::mt19937 rng(20240102);
  std::string buffer;

  for (int step = 0; step < kSteps; ++step) {
    const std::string& text = texts[rng() % texts.size()];
    buffer.assign(text);  // the cache sees only this buffer, overwritten on the next step
    auto cached = std::find(model.begin(), model.end(), text);
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      Tracked* found = cache.Find(buffer);
      ASSERT_EQ(found != nullptr, cached != model.end()) << text;
      if (found == nullptr) continue;
      ASSERT_EQ(found, address[text]) << text;
      ASSERT_EQ(found->name(), text + "#" + std::to_string(generation[text]));
      model.erase(cached);
      model.insert(model.begin(), text);
    } else if (op < 9) {
      std::string name = text + "#" + std::to_string(++generation[text]);
      auto result = cache.Insert(buffer, Tracked(name, &destroyed));
      std::string want_dropped;
      if (cached != model.end()) {
        want_dropped = text + "#" + std::to_string(generation[text] - 1);
        model.erase(cached);
      } else if (model.size() == kCapacity) {
        want_dropped = model.back() + "#" + std::to_string(generation[model.back()]);
        address.erase(model.back());
        model.pop_back();
      }
      ASSERT_EQ(nameOf(result.dropped), want_dropped);
      model.insert(model.begin(), text);
      address[text] = &result.handle;
    } else {
      std::optional<Tracked> erased = cache.Erase(buffer);
      ASSERT_EQ(erased.has_value(), cached != model.end()) << text;
      if (!erased) continue;
      ASSERT_EQ(erased->name(), text + "#" + std::to_string(generation[text]));
      model.erase(cached);
      address.erase(text);
    }
    buffer.assign(buffer.size(), '#');
    ASSERT_EQ(cache.size(), model.size());
  }

  // Every text the model holds is found under a freshly built key, and the cache holds them
  // in the model's order of use: once it is full of newer texts, new ones push the model's
  // out from the least recently used up.
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    std::string key = *it;
    ASSERT_NE(cache.Find(key), nullptr) << key;
  }
  for (int k = 0; cache.size() < kCapacity; ++k) {
    ASSERT_FALSE(
        cache.Insert("SELECT 'fill " + std::to_string(k) + "'", Tracked("fill", &destroyed))
            .dropped);
  }
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    auto result = cache.Insert("SELECT 'new " + *it + "'", Tracked("new", &destroyed));
    EXPECT_EQ(nameOf(result.dropped), *it + "#" + std::to_string(generation[*it]));
  }
}

}  // namespace

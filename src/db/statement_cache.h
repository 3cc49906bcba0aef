#pragma once
// The prepared statements of one connection, keyed by their SQL text: a least recently
// used cache of backend handles (a statement pointer, a server-side name, ...).
//
// Ownership: the cache owns every handle it holds. A handle leaves it in three ways, each
// of which gives the handle to the caller rather than cleaning it up behind its back: Erase
// returns it, Insert returns the one it dropped to make room, and destroying the cache
// destroys the rest (in no particular order). A backend whose handles need more than their
// destructor when they go (DEALLOCATE on the server, say) does that with what it gets back;
// a backend that must release them before something else (SQLite's statements before the
// database handle) declares the cache after that something.
//
// Keys: the index's keys are string_views of the text stored in the entry itself, never of
// the caller's argument. Entries live in list nodes, which stay where they are when they are
// moved to the front, so a key stays valid for exactly as long as its entry; an entry is
// taken out of the index before its node is destroyed.
//
// Order: Find and Insert make their entry the most recently used; Insert into a full cache
// first drops the least recently used entry, the one neither found nor inserted for longest.
//
// Size: a text longer than kLongestKeptText is not kept among the others. It has a single
// place of its own, which the next such text takes over, so that statements built from
// thousands of conditions hold their server-side plans for one run, not for hundreds. The
// texts kept therefore never exceed capacity × kLongestKeptText bytes, plus that one.
//
// Thread use: one thread at a time, like the connection that owns the cache.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace db {

template <class Handle>
class StatementCache {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  static constexpr size_t kLongestKeptText = 4096;

  // What Insert did: where the new handle now lives (valid until it leaves the cache) and
  // the handle that gave up its place, if one did.
  struct Inserted {
    Handle& handle;
    std::optional<Handle> dropped;
  };

  // A capacity of 0 is taken as 1.
  explicit StatementCache(size_t capacity = kDefaultCapacity)
      : capacity_(std::max<size_t>(capacity, 1)) {}

  // Copying would leave the copy's keys viewing the original's entries.
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The handle kept for `sql`, now the most recently used; null when there is none. The
  // pointer is valid until the entry leaves the cache.
  Handle* Find(std::string_view sql) {
    auto found = index_.find(sql);
    if (found == index_.end()) {
      return long_ && long_->sql == sql ? &long_->handle : nullptr;
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->handle;
  }

  // Keeps `handle` for `sql` as the most recently used entry. When `sql` already has an
  // entry, its handle is replaced and handed back as `dropped`; otherwise, when the cache is
  // full, the least recently used entry is removed and its handle handed back. A text longer
  // than kLongestKeptText takes the place of the previous such text, whose handle is handed
  // back.
  [[nodiscard]] Inserted Insert(std::string_view sql, Handle handle) {
    std::string text(sql);  // `sql` may view the text of the entry replaced below
    std::optional<Handle> dropped = Erase(text);
    if (text.size() > kLongestKeptText) {
      // A long text is only ever kept in long_, so when Erase found it, long_ is now empty.
      if (long_) dropped = std::move(long_->handle);
      long_.emplace(Entry{std::move(text), std::move(handle)});
      return Inserted{long_->handle, std::move(dropped)};
    }
    if (!dropped && entries_.size() >= capacity_) dropped = removeEntry(std::prev(entries_.end()));
    entries_.push_front(Entry{std::move(text), std::move(handle)});
    index_.emplace(entries_.front().sql, entries_.begin());
    return Inserted{entries_.front().handle, std::move(dropped)};
  }

  // Removes the entry of `sql` and hands its handle back; nothing when there is none.
  std::optional<Handle> Erase(std::string_view sql) {
    auto found = index_.find(sql);
    if (found != index_.end()) return removeEntry(found->second);
    if (!long_ || long_->sql != sql) return std::nullopt;
    Handle handle = std::move(long_->handle);
    long_.reset();
    return handle;
  }

  // The entries kept, the long text's included.
  size_t size() const { return entries_.size() + (long_ ? 1 : 0); }
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string sql;
    Handle handle;
  };
  using Entries = std::list<Entry>;

  Handle removeEntry(typename Entries::iterator entry) {
    index_.erase(std::string_view(entry->sql));  // before the text it views goes
    Handle handle = std::move(entry->handle);
    entries_.erase(entry);
    return handle;
  }

  size_t capacity_;
  Entries entries_;            // most recently used first
  std::optional<Entry> long_;  // the last text longer than kLongestKeptText
  std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

}  // namespace db

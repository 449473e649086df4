#pragma once
// The memory bound of the block caches: CacheBudget, the decompressed bytes that all the
// caches sharing it keep together at most, and the limits that budgets and caches are made
// with (BLOCK_CACHE_BUDGET, MAX_BLOCK_OUTPUT, and the test hook that replaces them).
//
// One budget serves a whole index (Index::open makes it): every term dictionary and every
// document store of every segment draws on it, those of older segment lists that running
// searches still hold after a reload included, so the index's caches never keep more than
// its limit together, however many segments it has or had. Each cache holds a shared
// reference to it, so the budget outlives the last cache that counts on it. The caches give
// way to one another in one least-recently-used order (CacheBudget::make_room).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "structures/decompress.h"

namespace kavori {

// The decompressed bytes that all the block caches of an index keep together at most: the
// block limit (MAX_BLOCK_OUTPUT), so that any block that decompresses can be kept. Measured
// on the test writer's indexes: 256 term-dictionary blocks (64 entries each) take 0.2 MiB;
// 256 store blocks of 16 documents take 1 MiB for documents of 30 words, 5 MiB for 200
// words, 23 MiB for 1,000 words.
inline constexpr std::size_t BLOCK_CACHE_BUDGET = MAX_BLOCK_OUTPUT;

// A shared count of the bytes that caches keep, against a fixed limit, and the one recency
// order of their entries. Caches take bytes before they keep an entry and give them back when
// it goes; taking more than the limit allows fails and changes nothing, so the count never
// passes the limit (relaxed order is enough: nothing is published through the count).
//
// One order for all the caches: every use of an entry (its insertion, each hit) stamps it
// with the next tick of the budget's clock, and each cache that joins the budget publishes
// the stamp of its least recently used entry in its Registration (an atomic, stored under
// the cache's own lock, read without it; a hit does not store it, so it may be older than
// the truth until make_room asks that cache, which then corrects it). A cache that finds no room
// for an entry calls make_room after dropping its own lock: the caches whose oldest stamps are the
// oldest of the budget give way in turn, one at a time, until the bytes are free, so the least
// recently used entries of the whole index go first, whichever cache holds them, and an idle
// cache's entries go before a busy one's.
//
// Locks. A cache's lock guards its entries; the registry mutex guards the list of
// registrations. make_room holds the registry mutex and, inside it, the lock of one cache at a
// time (the one giving way); join and leave hold only the registry mutex. The order is always
// registry mutex, then a cache lock; no one takes the registry mutex while holding a cache
// lock (a cache calls make_room, join and leave without its own lock held, and a lookup's hit
// takes no registry mutex at all), so no cycle can form and no deadlock. A cache leaves
// before it is destroyed, under the registry mutex, so make_room never reaches a cache that
// is going.
class CacheBudget {
 public:
  // A stamp no entry has: the published oldest stamp of an empty cache.
  static constexpr std::uint64_t NO_ENTRY = std::numeric_limits<std::uint64_t>::max();

  // A cache that can give way to another's entry.
  class Member {
   public:
    // Under the member's own lock: evicts its least recently used entries while their stamps
    // are at most `up_to` and fewer than `wanted` bytes went, or, if none is that old,
    // publishes the true stamp of its least recently used entry (the published one may be
    // older: hits do not publish). Returns whether it did either. Allocates nothing.
    virtual bool give_way(std::uint64_t up_to, std::size_t wanted) = 0;

   protected:
    Member() = default;
    ~Member() = default;
    Member(const Member&) = default;
    Member& operator=(const Member&) = default;
  };

  // A member's place in the budget: the stamp of its least recently used entry, or an older
  // one (NO_ENTRY while it has none), stored by the member, read by make_room.
  struct Registration {
    explicit Registration(Member& m) : member(&m) {}
    std::atomic<std::uint64_t> oldest{NO_ENTRY};
    Member* member;
  };

  explicit CacheBudget(std::size_t limit) : limit_(limit) {}
  CacheBudget(const CacheBudget&) = delete;
  CacheBudget& operator=(const CacheBudget&) = delete;

  [[nodiscard]] std::size_t limit() const { return limit_; }
  // The bytes now taken, at most limit().
  [[nodiscard]] std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // The bytes that may still be taken: a moment's view, as other caches take and give back.
  [[nodiscard]] std::size_t available() const { return limit_ - used(); }

  // Takes `n` bytes if they fit beside those already taken; otherwise takes nothing and
  // returns false.
  [[nodiscard]] bool try_take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Gives back `n` bytes taken before.
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  // The next stamp of the recency clock: later than every stamp given before. A cache takes
  // it under its own lock, so its entries' stamps rise from its least to its most recently
  // used. One relaxed increment: no allocation, no system call.
  [[nodiscard]] std::uint64_t tick() { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Adds `registration` (whose member must stay alive until it leaves). May throw
  // std::bad_alloc, and then adds nothing. Takes the registry mutex; call it holding no
  // cache lock.
  void join(Registration& registration);
  // Removes `registration`, if present; from then on make_room never reaches its member.
  // Allocates nothing. Takes the registry mutex; call it holding no cache lock.
  void leave(Registration& registration);

  // Evicts the least recently used entries of the members, oldest first, one member's lock
  // at a time, until `wanted` bytes are free or no member has entries (or a few rounds in a
  // row changed nothing, or a few thousand rounds passed while other caches took the freed
  // bytes). Allocates nothing.
  // Takes the registry mutex; call it holding no cache lock.
  void make_room(std::size_t wanted);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> clock_{0};
  std::mutex registry_mutex_;
  std::vector<Registration*> registry_;  // guarded by registry_mutex_
};

// Tests set smaller limits through detail::set_block_cache_limits. A budget below the block
// limit (never the case outside tests) lets blocks between the two decompress without being
// kept: a cache leaves out an entry larger than its whole budget.
struct BlockCacheLimits {
  std::size_t budget = BLOCK_CACHE_BUDGET;      // the limit of a budget made from now on
  std::size_t block_output = MAX_BLOCK_OUTPUT;  // the most one block may decompress to
};

namespace detail {
// The limits of the budgets and caches made from now on: the defaults unless a test has set
// others. Tests only: returns the limits in force before.
[[nodiscard]] BlockCacheLimits block_cache_limits();
BlockCacheLimits set_block_cache_limits(BlockCacheLimits limits);
}  // namespace detail

// A new budget of the limit in force (BLOCK_CACHE_BUDGET unless a test has set another).
[[nodiscard]] std::shared_ptr<CacheBudget> make_cache_budget();

}  // namespace kavori

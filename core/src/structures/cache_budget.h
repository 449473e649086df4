#pragma once
// The memory bound of the block caches: CacheBudget, the decompressed bytes that all the
// caches sharing it keep together at most, and the limits that budgets and caches are made
// with (BLOCK_CACHE_BUDGET, MAX_BLOCK_OUTPUT, and the test hook that replaces them).
//
// One budget serves a whole index (Index::open makes it): every term dictionary and every
// document store of every segment draws on it, those of older segment lists that running
// searches still hold after a reload included, so the index's caches never keep more than
// its limit together, however many segments it has or had. Each cache holds a shared
// reference to it, so the budget outlives the last cache that counts on it.

#include <atomic>
#include <cstddef>
#include <memory>

#include "structures/decompress.h"

namespace kavori {

// The decompressed bytes that all the block caches of an index keep together at most: the
// block limit (MAX_BLOCK_OUTPUT), so that any block that decompresses can be kept. Measured
// on the test writer's indexes: 256 term-dictionary blocks (64 entries each) take 0.2 MiB;
// 256 store blocks of 16 documents take 1 MiB for documents of 30 words, 5 MiB for 200
// words, 23 MiB for 1,000 words.
inline constexpr std::size_t BLOCK_CACHE_BUDGET = MAX_BLOCK_OUTPUT;

// A shared count of the bytes that caches keep, against a fixed limit. Caches take bytes
// before they keep an entry and give them back when it goes; taking more than the limit
// allows fails and changes nothing, so the count never passes the limit. Thread-safe: one
// atomic count, changed by each cache under that cache's own lock, never under a lock of its
// own (relaxed order is enough: nothing is published through the count).
//
// Budget and fairness: the bytes go to the caches that ask first. A cache that wants room
// evicts only its own least recently used entries (it never reaches into another cache, so
// no cache operation takes a second lock); when even those and the free bytes cannot hold
// a new block, that block is not kept, and the caller still gets it. A cache keeps its
// entries until its own insertions evict them or it is dropped with its segment.
class CacheBudget {
 public:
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

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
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

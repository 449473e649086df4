#pragma once
// BlockCache: the block cache of a term dictionary or a document store, an LruCache
// (structures/lru_cache.h) with its lock; and BlockCache::load, the one cached block load
// both readers use (lookup; on a miss read_block, the ranged read and its decompression;
// insertion).
//
// A cache is keyed by a block's position in its owner's block index: the one thing unique to
// a block there. (Two entries of a damaged index may name one file offset or one first
// document; keyed by those, one entry would be answered with the other's block, depending on
// which was loaded first.)
//
// A block that would decompress past the block limit (MAX_BLOCK_OUTPUT) is refused as
// damaged. Failed decompressions (that one included) are kept like blocks, so that no block
// is decoded twice while it stays cached. The bytes of what a cache keeps are drawn from the
// budget of its index (structures/cache_budget.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "directories/directory.h"
#include "error.h"
#include "structures/cache_budget.h"
#include "structures/decompress.h"
#include "structures/lru_cache.h"

namespace kavori {

// What read_block gives: the block, or the failure; and whether that failure is one every
// later read of the same bytes meets again, so that a cache may keep it: a failed
// decompression (the output limit included; a shortage of memory is std::bad_alloc, never a
// failure here). A failed read is not kept: it may pass (a file that could not be opened for
// the read, a device error).
struct BlockRead {
  IoResult<Block> block;
  bool failure_lasts = false;
};

// Reads [start, end) of `data` and decompresses it whole (with `dictionary` when it is not
// null, to at most `limit` bytes) into a new block. The compressed bytes go into a lent
// scratch buffer that is reused from one read to the next, so a miss allocates only the block
// it keeps. Failures: the read's and the decompression's, unchanged.
[[nodiscard]] BlockRead read_block(const FileSlice& data, std::uint64_t start, std::uint64_t end,
                                   const DecompressionDictionary* dictionary,
                                   std::size_t limit = MAX_BLOCK_OUTPUT);

// An LruCache with its lock, as the term dictionary and document store hold it, and a member
// of its budget: the caches of an index give way to one another in one least-recently-used
// order (CacheBudget::make_room). The lock is taken exclusively for exactly one cache
// operation and never across a read or a decompression; a lookup holds one cache lock at a
// time. An insertion that finds no room drops its lock, lets the least recently used entries
// of the budget's caches give way (its own among them; the order of the locks is in
// structures/cache_budget.h), and tries again, a bounded number of times.
template <class Key>
class BlockCache final : private CacheBudget::Member {
 public:
  // At most `capacity` entries, whose bytes are drawn from `budget`, shared with the other
  // caches of an index (null: a budget of its own, make_cache_budget()). Blocks decompress to
  // at most the block limit in force (detail::block_cache_limits()).
  explicit BlockCache(std::size_t capacity, std::shared_ptr<CacheBudget> budget = nullptr)
      : block_output_(detail::block_cache_limits().block_output),
        registration_(*this),
        cache_(capacity, budget ? std::move(budget) : make_cache_budget(), &registration_) {
    cache_.budget().join(registration_);
  }
  ~BlockCache() { cache_.budget().leave(registration_); }
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The cached block load; `key` is the block's position in the owner's block index. A hit:
  // the cached block, or the cached failure (`on_hit` is called first). A miss (`on_miss`
  // first): read_block of [start, end) of `data`; the block, or a failure that lasts (a
  // block past the limit among them), is inserted under `key` (kept if room is made for it)
  // and returned; any other failure is returned and nothing is inserted. No lock is held
  // while a result is reported. Two loads that miss the same key at once both read; the
  // later insertion replaces the earlier one's entry.
  template <class OnHit, class OnMiss>
  [[nodiscard]] IoResult<Block> load(Key key, const FileSlice& data, std::uint64_t start,
                                     std::uint64_t end, const DecompressionDictionary* dictionary,
                                     OnHit&& on_hit, OnMiss&& on_miss) {
    if (std::optional<IoResult<Block>> cached = get(key)) {
      on_hit();
      return std::move(*cached);
    }
    on_miss();
    BlockRead read = read_block(data, start, end, dictionary, block_output_);
    if (read.block || read.failure_lasts) insert(key, read.block);
    return std::move(read.block);
  }
  [[nodiscard]] IoResult<Block> load(Key key, const FileSlice& data, std::uint64_t start,
                                     std::uint64_t end, const DecompressionDictionary* dictionary) {
    return load(
        key, data, start, end, dictionary, [] {}, [] {});
  }

  [[nodiscard]] std::optional<IoResult<Block>> get(Key key) {
    std::lock_guard lock(mutex_);
    return cache_.get(key);
  }
  // Keeps `entry` under `key` as the most recently used (LruCache::try_insert). Without room
  // in the budget, the least recently used entries of its caches give way (make_room, with
  // this cache's lock dropped) and the insertion is tried again, up to INSERT_ROUNDS times in
  // all; an entry that still finds no room (other caches took the freed bytes meanwhile) is
  // not kept, and the entries that gave way for it stay evicted. The caller keeps its copy of
  // the block either way. Strong guarantee: only the first try may allocate, before anything
  // changes; the later ones keep the entry only where the first one's room in the table and
  // the order is still there.
  void insert(Key key, IoResult<Block> entry) {
    for (int round = 1;; ++round) {
      std::size_t wanted = 0;
      {
        std::lock_guard lock(mutex_);
        wanted = cache_.try_insert(key, entry, round == 1);
      }
      if (wanted == 0 || round == INSERT_ROUNDS) return;
      cache_.budget().make_room(wanted);
    }
  }
  [[nodiscard]] std::size_t size() {
    std::lock_guard lock(mutex_);
    return cache_.size();
  }
  [[nodiscard]] std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return cache_.bytes();
  }
  // The keys, least recently used first: a copy.
  [[nodiscard]] std::vector<Key> keys() {
    std::lock_guard lock(mutex_);
    return cache_.order();
  }
  // The budget never changes after construction: read without the lock.
  [[nodiscard]] const CacheBudget& budget() const { return cache_.budget(); }
  [[nodiscard]] std::size_t block_output() const { return block_output_; }

 private:
  static constexpr int INSERT_ROUNDS = 4;

  // The budget's make_room, with the budget's registry mutex held and no other cache lock.
  bool give_way(std::uint64_t up_to, std::size_t wanted) override {
    std::lock_guard lock(mutex_);
    return cache_.give_way(up_to, wanted);
  }

  const std::size_t block_output_;
  std::mutex mutex_;
  CacheBudget::Registration registration_;  // the stamp published by cache_, under mutex_
  LruCache<Key> cache_;  // guarded by mutex_ (its budget and registration are fixed)
};

}  // namespace kavori

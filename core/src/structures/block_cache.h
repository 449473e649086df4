#pragma once
// The block cache of the term dictionary and of the document store: LruCache, a bounded
// least-recently-used cache of decompressed blocks; BlockCache, the cache with its lock; and
// BlockCache::load, the one cached block load both readers use (lookup, ranged read,
// decompression, insertion).
//
// A cache is keyed by a block's position in its owner's block index: the one thing unique to
// a block there. (Two entries of a damaged index may name one file offset or one first
// document; keyed by those, one entry would be answered with the other's block, depending on
// which was loaded first.)
//
// A cache is bounded twice: by its count of entries (`cache_blocks`, 256 by default) and by a
// budget of decompressed bytes (BLOCK_CACHE_BUDGET), so that a few crafted blocks cannot pin
// gigabytes. The budget is the most one block may decompress to (MAX_BLOCK_OUTPUT), so every
// block that decompresses can be kept; one that would pass that limit is refused as damaged.
// Besides blocks, a cache keeps the failures of blocks that could not be decompressed (the
// limit included), so that the next load of such a block answers at once with the same error
// instead of decoding it again: no block is decoded twice while it stays cached.
//
// Invariant: every key of the map (`slots_`) occurs exactly once in `order_` and `order_`
// holds no other key; `order_` runs from least to most recently used; `bytes_` is the sum of the
// entries' bytes and never exceeds the budget. Caches are small, so the recency order is a plain
// array: a hit scans and shifts it.
//
// Not synchronised: the owner keeps it behind its own lock (see BlockCache below) and
// holds that lock only for one get or one insert.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "directories/directory.h"
#include "error.h"
#include "structures/decompress.h"
#include "util/fast_hash.h"

namespace kavori {

// A decompressed block, shared so that eviction never pulls it from under a reader.
using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

// The decompressed bytes one cache keeps at most: the block limit, so that any block that
// decompresses fits. Measured on the test writer's indexes: 256 term-dictionary blocks (64
// entries each) take 0.2 MiB; 256 store blocks of 16 documents take 1 MiB for documents of
// 30 words, 5 MiB for 200 words, 23 MiB for 1,000 words.
inline constexpr std::size_t BLOCK_CACHE_BUDGET = MAX_BLOCK_OUTPUT;

// Tests set smaller limits through detail::set_block_cache_limits. A budget below the block
// limit (never the case outside tests) lets blocks between the two decompress without being
// kept: LruCache::insert leaves out an entry larger than the whole budget.
struct BlockCacheLimits {
  std::size_t budget = BLOCK_CACHE_BUDGET;      // decompressed bytes a cache keeps at most
  std::size_t block_output = MAX_BLOCK_OUTPUT;  // the most one block may decompress to
};

namespace detail {
// The limits of the caches made from now on: the defaults unless a test has set others. Tests
// only: returns the limits in force before.
[[nodiscard]] BlockCacheLimits block_cache_limits();
BlockCacheLimits set_block_cache_limits(BlockCacheLimits limits);
}  // namespace detail

template <class Key>
class LruCache {
 public:
  // What the cache keeps under a key: a block, or the failure its decompression met.
  using Entry = IoResult<Block>;

  explicit LruCache(std::size_t capacity, std::size_t budget = BLOCK_CACHE_BUDGET)
      : capacity_(capacity), budget_(budget) {}

  // The cached entry (a new reference to the block, or a copy of the failure), which becomes
  // the most recently used; nothing on a miss (the order is then unchanged).
  [[nodiscard]] std::optional<Entry> get(Key key) {
    if (count_ == 0) return std::nullopt;
    const std::size_t at = find(key);
    if (at == NONE) return std::nullopt;
    std::optional<Entry> found(slots_[at].entry);  // may allocate (a failure's text): first
    touch(key);
    return found;
  }

  // Stores the entry as the most recently used, first evicting least recently used entries
  // while the cache is full (by count) or while the new entry would take it past the budget.
  // An entry of more bytes than the whole budget is not kept: the cache is left unchanged
  // (with the default limits no block is that large: the budget is the block limit).
  // Capacity 0 behaves as 1. Strong guarantee: the only steps that allocate (the table's
  // growth and the recency array's) come before the first change, so an allocation failure
  // leaves the cache as it was.
  void insert(Key key, Entry entry) {
    const std::size_t cost = bytes_of(entry);
    if (cost > budget_) return;
    if (order_.size() == order_.capacity()) order_.reserve(std::max(MIN_SLOTS, order_.size() * 2));
    make_room_for_one();
    while ((count_ >= capacity_ || cost > budget_ - bytes_) && !order_.empty()) {
      const std::size_t front = find(order_.front());
      bytes_ -= slots_[front].bytes;
      erase(front);
      order_.erase(order_.begin());
    }
    std::size_t at = find(key);
    if (at != NONE) {
      bytes_ -= slots_[at].bytes;
      order_.erase(std::find(order_.begin(), order_.end(), key));
    } else {
      at = add(key);
    }
    slots_[at].entry = std::move(entry);
    slots_[at].bytes = cost;
    bytes_ += cost;
    order_.push_back(key);
  }

  // The bytes an entry counts against the budget: a block's buffer, a failure's text.
  [[nodiscard]] static std::size_t bytes_of(const Entry& entry) {
    if (!entry) return entry.error().message.size();
    return *entry ? (*entry)->capacity() : 0;
  }

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t budget() const { return budget_; }
  // The bytes of all entries now kept, at most budget().
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  // Least recently used first.
  [[nodiscard]] const std::vector<Key>& order() const { return order_; }

 private:
  // The map from key to entry: an open-addressing table with linear probing, the slot of a
  // key found by FastHash and a mask. A lookup reads one slot, or a few neighbouring ones,
  // where a node-based map would follow a bucket pointer and one node pointer per key in
  // its chain (each a likely cache miss, since most of a cache is cold). The table holds
  // at most half its slots, so that runs of used slots stay short; a removal moves later
  // slots of the run back (no tombstones), so a lookup stops at the first free slot.
  struct Slot {
    Key key{};
    bool used = false;
    Entry entry;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  static constexpr std::size_t MIN_SLOTS = 16;

  [[nodiscard]] std::size_t home(Key key) const { return FastHash{}(key) & (slots_.size() - 1); }

  // The slot holding `key`, or NONE.
  [[nodiscard]] std::size_t find(Key key) const {
    if (slots_.empty()) return NONE;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used) return NONE;
      if (slot.key == key) return i;
    }
  }

  // A free slot taken for `key` (not in the table), its entry empty.
  std::size_t add(Key key) {
    make_room_for_one();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i].key = key;
    slots_[i].used = true;
    ++count_;
    return i;
  }

  // Grows the table unless it can take one more key and stay at most half full.
  void make_room_for_one() {
    if ((count_ + 1) * 2 > slots_.size()) grow();
  }

  void grow() {
    std::vector<Slot> old(std::max(MIN_SLOTS, slots_.size() * 2));
    old.swap(slots_);
    count_ = 0;
    for (Slot& slot : old) {
      if (!slot.used) continue;
      const std::size_t at = add(slot.key);
      slots_[at].entry = std::move(slot.entry);
      slots_[at].bytes = slot.bytes;
    }
  }

  // Empties slot `at` (dropping the cache's reference to its block), then moves back each
  // later slot of the run whose home does not lie cyclically in (hole, its own position], so
  // that every key stays reachable from its home without crossing a free slot.
  void erase(std::size_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = at;
    for (std::size_t i = (at + 1) & mask; slots_[i].used; i = (i + 1) & mask) {
      const std::size_t h = home(slots_[i].key);
      const bool stays = hole < i ? (hole < h && h <= i) : (hole < h || h <= i);
      if (stays) continue;
      slots_[hole] = std::move(slots_[i]);
      hole = i;
    }
    slots_[hole] = Slot{};
    --count_;
  }

  void touch(Key key) {
    auto pos = std::find(order_.begin(), order_.end(), key);
    std::rotate(pos, pos + 1, order_.end());
  }

  std::vector<Key> order_;
  std::vector<Slot> slots_;  // empty, or a power of two in size
  std::size_t count_ = 0;    // used slots
  std::size_t capacity_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
};

// What read_block gives: the block, or the failure; and whether that failure is one every
// later read of the same bytes meets again, so that a cache may keep it: a failed
// decompression (the output limit included), unless memory ran short. A failed read is not
// kept: it may pass (a file that could not be opened for the read, a device error).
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

// An LruCache with its lock, as the term dictionary and document store hold it. The lock is
// taken exclusively for exactly one cache operation and never across a read or a
// decompression.
template <class Key>
class BlockCache {
 public:
  // At most `capacity` entries, within the limits in force (detail::block_cache_limits()).
  explicit BlockCache(std::size_t capacity)
      : limits_(detail::block_cache_limits()), cache_(capacity, limits_.budget) {}

  // The cached block load; `key` is the block's position in the owner's block index. A hit:
  // the cached block, or the cached failure (`on_hit` is called first). A miss (`on_miss`
  // first): read_block of [start, end) of `data`; the block, or a failure that lasts (a
  // block past the limit among them), is inserted under `key` and returned; any other
  // failure is returned and nothing is inserted. No lock is held while a result is reported. Two
  // loads that miss the same key at once both read; the later insertion wins.
  template <class OnHit, class OnMiss>
  [[nodiscard]] IoResult<Block> load(Key key, const FileSlice& data, std::uint64_t start,
                                     std::uint64_t end, const DecompressionDictionary* dictionary,
                                     OnHit&& on_hit, OnMiss&& on_miss) {
    if (std::optional<IoResult<Block>> cached = get(key)) {
      on_hit();
      return std::move(*cached);
    }
    on_miss();
    BlockRead read = read_block(data, start, end, dictionary, limits_.block_output);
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
  void insert(Key key, IoResult<Block> entry) {
    std::lock_guard lock(mutex_);
    cache_.insert(key, std::move(entry));
  }
  [[nodiscard]] std::size_t size() {
    std::lock_guard lock(mutex_);
    return cache_.size();
  }
  [[nodiscard]] std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return cache_.bytes();
  }
  [[nodiscard]] const BlockCacheLimits& limits() const { return limits_; }

 private:
  const BlockCacheLimits limits_;
  std::mutex mutex_;
  LruCache<Key> cache_;  // guarded by mutex_
};

}  // namespace kavori

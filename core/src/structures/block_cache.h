#pragma once
// The block cache of the term dictionary and of the document store: LruCache, a bounded
// least-recently-used cache of decompressed blocks; BlockCache, the cache with its lock; and
// BlockCache::load, the one cached block load both readers use (lookup, ranged read,
// decompression, insertion).
//
// Invariant: every key of `map_` occurs exactly once in `order_` and `order_` holds no other
// key; `order_` runs from least to most recently used. Caches are small (256 blocks by
// default), so the recency order is a plain array: a hit scans and shifts it.
//
// Not synchronised: the owner keeps it behind its own lock (see BlockCache below) and
// holds that lock only for one get or one insert.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "directories/directory.h"
#include "error.h"
#include "structures/decompress.h"
#include "util/fast_hash.h"

namespace kavori {

// A decompressed block, shared so that eviction never pulls it from under a reader.
using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

template <class Key>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  // A new reference to the cached block, which becomes the most recently used; nullptr on
  // a miss (the order is then unchanged).
  [[nodiscard]] Block get(Key key) {
    if (map_.empty()) return nullptr;
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    touch(key);
    return it->second;
  }

  // Stores the block as the most recently used, first evicting least recently used blocks
  // while the cache is full. Capacity 0 behaves as 1.
  void insert(Key key, Block block) {
    while (map_.size() >= capacity_ && !order_.empty()) {
      map_.erase(order_.front());
      order_.erase(order_.begin());
    }
    auto [it, inserted] = map_.insert_or_assign(key, std::move(block));
    (void)it;
    if (!inserted) {
      order_.erase(std::find(order_.begin(), order_.end(), key));
    }
    order_.push_back(key);
  }

  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Least recently used first.
  [[nodiscard]] const std::vector<Key>& order() const { return order_; }

 private:
  void touch(Key key) {
    auto pos = std::find(order_.begin(), order_.end(), key);
    std::rotate(pos, pos + 1, order_.end());
  }

  std::vector<Key> order_;
  std::unordered_map<Key, Block, FastHash> map_;
  std::size_t capacity_;
};

// Reads [start, end) of `data` and decompresses it whole (with `dictionary` when it is not
// null) into a new block. The compressed bytes go into a buffer of the calling thread that is
// reused from one read to the next, so a miss allocates only the block it keeps. Failures: the
// read's and the decompression's, unchanged.
[[nodiscard]] IoResult<Block> read_block(const FileSlice& data, std::uint64_t start,
                                         std::uint64_t end,
                                         const DecompressionDictionary* dictionary);

// An LruCache with its lock, as the term dictionary and document store hold it. The lock is
// taken exclusively for exactly one cache operation and never across a read or a
// decompression.
template <class Key>
class BlockCache {
 public:
  explicit BlockCache(std::size_t capacity) : cache_(capacity) {}

  // The cached block load. A hit: the cached block (`on_hit` is called first). A miss
  // (`on_miss` first): read_block of [start, end) of `data`, inserted under `key` and
  // returned. A failed read or decompression inserts nothing, and no lock is held while it
  // is reported. Two loads that miss the same key at once both read; the later insertion
  // wins.
  template <class OnHit, class OnMiss>
  [[nodiscard]] IoResult<Block> load(Key key, const FileSlice& data, std::uint64_t start,
                                     std::uint64_t end, const DecompressionDictionary* dictionary,
                                     OnHit&& on_hit, OnMiss&& on_miss) {
    if (Block cached = get(key)) {
      on_hit();
      return cached;
    }
    on_miss();
    KV_ASSIGN_OR_RETURN(Block block, read_block(data, start, end, dictionary));
    insert(key, block);
    return block;
  }
  [[nodiscard]] IoResult<Block> load(Key key, const FileSlice& data, std::uint64_t start,
                                     std::uint64_t end, const DecompressionDictionary* dictionary) {
    return load(
        key, data, start, end, dictionary, [] {}, [] {});
  }

  [[nodiscard]] Block get(Key key) {
    std::lock_guard lock(mutex_);
    return cache_.get(key);
  }
  void insert(Key key, Block block) {
    std::lock_guard lock(mutex_);
    cache_.insert(key, std::move(block));
  }
  [[nodiscard]] std::size_t size() {
    std::lock_guard lock(mutex_);
    return cache_.size();
  }

 private:
  std::mutex mutex_;
  LruCache<Key> cache_;  // guarded by mutex_
};

}  // namespace kavori

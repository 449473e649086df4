#pragma once
// LruCache: a bounded least-recently-used cache of decompressed blocks, as the term
// dictionary and the document store keep them (each behind its own lock: BlockCache,
// structures/block_cache.h).
//
// Besides blocks, a cache keeps the failures of blocks that could not be decompressed, so
// that the next load of such a block answers at once with the same error instead of
// decoding it again.
//
// A cache is bounded twice: by its own count of entries (`capacity`, the index's
// `cache_blocks`), and by a byte budget that it shares with the other caches of its index
// (CacheBudget, structures/cache_budget.h): the bytes of its entries are taken from the
// budget when they are kept and given back when they go, the cache's destruction included.
//
// Invariant: every key of the table occurs exactly once in `order_` and `order_` holds no
// other key; `order_` runs from least to most recently used; `bytes_` is the sum of the
// entries' bytes, all of them taken from the budget.
//
// The recency order is a plain array of keys, and both its steps are linear in the count: a
// hit on the most recently used key changes nothing; any other hit finds its key from the
// front (the least recently used end, where a walk that cycles through the cached blocks
// finds it at once) and rotates it to the back; an eviction takes the front. That is fine at
// the size `cache_blocks` gives (256 by default: 1 KiB of keys, read in a row and moved by one
// memmove): the caller of a hit then decodes a document or scans a block of entries, far more
// work, and a miss reads and decompresses a block. A linked order would add two links per
// entry and chase them through cold memory for what is, at this size, a short contiguous scan.
//
// Not synchronised: the owner holds its own lock for each call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"
#include "structures/cache_budget.h"
#include "structures/key_table.h"

namespace kavori {

// A decompressed block, shared so that eviction never pulls it from under a reader.
using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

template <class Key>
class LruCache {
 public:
  // What the cache keeps under a key: a block, or the failure its decompression met.
  using Entry = IoResult<Block>;

  // At most `capacity` entries (0 behaves as 1), their bytes taken from `budget` (not null).
  LruCache(std::size_t capacity, std::shared_ptr<CacheBudget> budget)
      : capacity_(capacity), budget_(std::move(budget)) {}
  // With a budget of its own, of `budget_bytes`.
  explicit LruCache(std::size_t capacity, std::size_t budget_bytes = BLOCK_CACHE_BUDGET)
      : LruCache(capacity, std::make_shared<CacheBudget>(budget_bytes)) {}
  ~LruCache() { budget_->give_back(bytes_); }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The cached entry (a new reference to the block, or a copy of the failure), which becomes
  // the most recently used; nothing on a miss (the order is then unchanged).
  [[nodiscard]] std::optional<Entry> get(Key key) {
    const Slot* slot = table_.find(key);
    if (slot == nullptr) return std::nullopt;
    std::optional<Entry> found(slot->entry);  // may allocate (a failure's text): first
    touch(key);
    return found;
  }

  // The cached entry, its place in the order unchanged; null on a miss.
  [[nodiscard]] const Entry* peek(Key key) const {
    const Slot* slot = table_.find(key);
    return slot == nullptr ? nullptr : &slot->entry;
  }

  // Stores the entry under `key` as the most recently used.
  // - A key the cache holds is replaced in place: nothing else is evicted for it, unless the
  //   new entry is larger and the budget has no room for the difference.
  // - A new key first evicts the least recently used entry while the cache is full by count.
  // - While the budget cannot give the entry's bytes, the least recently used entries of this
  //   cache go (the budget's other bytes belong to other caches).
  // An entry is not kept, and the cache is left as it was, when it is larger than the whole
  // budget, or when this cache's other entries and the budget's free bytes together could
  // not hold it; the caller still has it to use. Strong guarantee: the only steps that
  // allocate (the table's growth and the order's) come before the first change, so an
  // allocation failure leaves the cache and the budget as they were.
  void insert(Key key, Entry entry) {
    const std::size_t cost = bytes_of(entry);
    if (cost > budget_->limit()) return;
    if (table_.find(key) != nullptr) {
      replace(key, std::move(entry), cost);
      return;
    }
    // bytes_ <= the budget's used bytes, so the sum stays within its limit.
    if (cost > bytes_ + budget_->available()) return;
    if (order_.size() == order_.capacity()) order_.reserve(std::max(MIN_ORDER, order_.size() * 2));
    table_.reserve_one();
    while (table_.size() >= capacity_ && !order_.empty()) evict(0);
    while (!budget_->try_take(cost)) {
      if (order_.empty()) return;  // the free bytes went to other caches meanwhile
      evict(0);
    }
    Slot& slot = table_.add(key);
    slot.entry = std::move(entry);
    slot.bytes = cost;
    bytes_ += cost;
    order_.push_back(key);
  }

  // The bytes an entry counts against the budget: a block's buffer, a failure's text.
  [[nodiscard]] static std::size_t bytes_of(const Entry& entry) {
    if (!entry) return entry.error().message.size();
    return *entry ? (*entry)->capacity() : 0;
  }

  [[nodiscard]] std::size_t size() const { return table_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] const CacheBudget& budget() const { return *budget_; }
  // The bytes of all entries now kept.
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  // Least recently used first.
  [[nodiscard]] const std::vector<Key>& order() const { return order_; }

 private:
  struct Slot {
    Entry entry;
    std::size_t bytes = 0;  // bytes_of(entry), as taken from the budget
  };
  static constexpr std::size_t MIN_ORDER = 16;

  // insert() for a key already held. Allocates nothing.
  void replace(Key key, Entry entry, std::size_t cost) {
    const std::size_t old = table_.find(key)->bytes;
    if (cost > old) {
      const std::size_t extra = cost - old;
      if (extra > bytes_ - old + budget_->available()) return;
      while (!budget_->try_take(extra)) {
        if (order_.size() == 1) return;  // the free bytes went to other caches meanwhile
        evict(order_.front() == key ? 1 : 0);
      }
    }
    Slot& slot = *table_.find(key);  // found again: evictions move slots
    slot.entry = std::move(entry);
    slot.bytes = cost;
    bytes_ = bytes_ - old + cost;
    if (cost < old) budget_->give_back(old - cost);
    touch(key);
  }

  // Removes the entry at `position` in the order, dropping the cache's reference to its
  // block, and gives its bytes back.
  void evict(std::size_t position) {
    const Key key = order_[position];
    const std::size_t freed = table_.find(key)->bytes;
    table_.erase(key);
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(position));
    bytes_ -= freed;
    budget_->give_back(freed);
  }

  // Moves `key`, which the cache holds, to the back of the order.
  void touch(Key key) {
    if (order_.back() == key) return;
    const auto pos = std::find(order_.begin(), order_.end(), key);
    std::rotate(pos, pos + 1, order_.end());
  }

  KeyTable<Key, Slot> table_;
  std::vector<Key> order_;
  std::size_t capacity_;
  std::shared_ptr<CacheBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace kavori

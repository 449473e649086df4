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
// Each use of an entry stamps it from the budget's clock, and a cache given a Registration
// publishes there the stamp of its least recently used entry, so that the caches of the
// budget give way to one another in one order (BlockCache does: structures/block_cache.h).
//
// Invariant: every key of the table occurs exactly once in `order_` and `order_` holds no
// other key; `order_` runs from least to most recently used, and the entries' stamps rise
// along it; `bytes_` is the sum of the entries' bytes, all of them taken from the budget;
// the registration, if any, holds NO_ENTRY while the cache is empty, and otherwise a stamp
// no later than that of the entry at the front of `order_` (equal after an insertion into the
// empty cache, an eviction and a give_way; a hit renews stamps without publishing).
//
// The recency order is a plain array of keys, and both its steps are linear in the count: a
// hit on the most recently used key changes only its stamp; any other hit finds its key from
// the front (the least recently used end, where a walk that cycles through the cached blocks
// finds it at once) and rotates it to the back; an eviction takes the front. That is fine at
// the size `cache_blocks` gives (256 by default: 1 KiB of keys, read in a row and moved by one
// memmove): the caller of a hit then decodes a document or scans a block of entries, far more
// work, and a miss reads and decompresses a block. A linked order would add two links per
// entry and chase them through cold memory for what is, at this size, a short contiguous scan.
// A hit adds one relaxed increment of the budget's clock and the store of the entry's stamp.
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

  // At most `capacity` entries (0 behaves as 1), their bytes taken from `budget` (not null);
  // the stamp of the least recently used entry published in `registration` unless it is null
  // (it must outlive the cache).
  LruCache(std::size_t capacity, std::shared_ptr<CacheBudget> budget,
           CacheBudget::Registration* registration = nullptr)
      : capacity_(capacity), budget_(std::move(budget)), registration_(registration) {}
  // With a budget of its own, of `budget_bytes`.
  explicit LruCache(std::size_t capacity, std::size_t budget_bytes = BLOCK_CACHE_BUDGET)
      : LruCache(capacity, std::make_shared<CacheBudget>(budget_bytes)) {}
  ~LruCache() { budget_->give_back(bytes_); }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The cached entry (a new reference to the block, or a copy of the failure), which becomes
  // the most recently used; nothing on a miss (the order is then unchanged).
  [[nodiscard]] std::optional<Entry> get(Key key) {
    Slot* slot = table_.find(key);
    if (slot == nullptr) return std::nullopt;
    std::optional<Entry> found(slot->entry);  // may allocate (a failure's text): first
    slot->stamp = budget_->tick();
    touch(key);
    return found;
  }

  // The cached entry, its place in the order unchanged; null on a miss.
  [[nodiscard]] const Entry* peek(Key key) const {
    const Slot* slot = table_.find(key);
    return slot == nullptr ? nullptr : &slot->entry;
  }

  // Stores the entry under `key` as the most recently used, if the budget has room for it;
  // returns 0 when done, or the bytes it needs free in the budget when it found no room.
  // - A key the cache holds is replaced in place (nothing else is evicted for it) when the
  //   budget has room for the growth, if any; otherwise nothing changes.
  // - A new key first evicts the least recently used entries while the cache is full by
  //   count; then it is kept if the budget gives its bytes; otherwise nothing else changes.
  // - An entry larger than the whole budget is not kept, and nothing changes (done).
  // - With `may_allocate` false, a new key for which the table or the order would have to
  //   grow is not kept, and nothing changes (done): a retry after others made room, so that
  //   no allocation can fail once they have.
  // `entry` is moved from only when it is kept. Strong guarantee: the only steps that
  // allocate (the table's growth and the order's) come before the first change, so an
  // allocation failure leaves the cache and the budget as they were.
  [[nodiscard]] std::size_t try_insert(Key key, Entry& entry, bool may_allocate = true) {
    const std::size_t cost = bytes_of(entry);
    if (cost > budget_->limit()) return 0;
    if (Slot* held = table_.find(key)) {
      const std::size_t old = held->bytes;
      if (cost > old && !budget_->try_take(cost - old)) return cost - old;
      held->entry = std::move(entry);
      held->bytes = cost;
      held->stamp = budget_->tick();
      bytes_ = bytes_ - old + cost;
      if (cost < old) budget_->give_back(old - cost);
      touch(key);
      return 0;
    }
    if (!may_allocate && (order_.size() == order_.capacity() || !table_.has_room_for_one())) {
      return 0;
    }
    if (order_.size() == order_.capacity()) order_.reserve(std::max(MIN_ORDER, order_.size() * 2));
    table_.reserve_one();
    while (table_.size() >= capacity_ && !order_.empty()) evict_front();
    if (!budget_->try_take(cost)) return cost;
    Slot& slot = table_.add(key);
    slot.entry = std::move(entry);
    slot.bytes = cost;
    slot.stamp = budget_->tick();
    bytes_ += cost;
    order_.push_back(key);
    if (order_.size() == 1) publish(slot.stamp);
    return 0;
  }

  // try_insert for a cache that is alone on its budget: while there is no room, its own
  // least recently used entries go (those of other caches on the budget never do: they give
  // way only through CacheBudget::make_room). The entry is not kept when even an empty
  // cache finds no room, which only other caches on the budget can cause.
  void insert(Key key, Entry entry) {
    while (try_insert(key, entry) != 0) {
      if (order_.empty()) return;
      evict_front();
    }
  }

  // Evicts the least recently used entries while their stamps are at most `up_to` and fewer
  // than `wanted` bytes went. Returns whether it changed anything the budget sees: an entry
  // evicted, or the published stamp, found older than the front's (hits since), corrected.
  // Allocates nothing.
  bool give_way(std::uint64_t up_to, std::size_t wanted) {
    bool changed = false;
    std::size_t freed = 0;
    while (!order_.empty() && freed < wanted && table_.find(order_.front())->stamp <= up_to) {
      freed += evict_front();
      changed = true;
    }
    if (!changed && !order_.empty()) {
      const std::uint64_t front = table_.find(order_.front())->stamp;
      if (registration_ != nullptr &&
          registration_->oldest.load(std::memory_order_relaxed) != front) {
        publish(front);
        changed = true;
      }
    }
    return changed;
  }

  // The bytes an entry counts against the budget: a block's buffer, a failure's text.
  [[nodiscard]] static std::size_t bytes_of(const Entry& entry) {
    if (!entry) return entry.error().message.size();
    return *entry ? (*entry)->capacity() : 0;
  }

  [[nodiscard]] std::size_t size() const { return table_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] const CacheBudget& budget() const { return *budget_; }
  [[nodiscard]] CacheBudget& budget() { return *budget_; }
  // The bytes of all entries now kept.
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  // Least recently used first.
  [[nodiscard]] const std::vector<Key>& order() const { return order_; }

 private:
  struct Slot {
    Entry entry;
    std::size_t bytes = 0;    // bytes_of(entry), as taken from the budget
    std::uint64_t stamp = 0;  // the budget's clock at the entry's last use
  };
  static constexpr std::size_t MIN_ORDER = 16;

  // Removes the least recently used entry, dropping the cache's reference to its block, and
  // gives its bytes back; returns them.
  std::size_t evict_front() {
    const Key key = order_.front();
    const std::size_t freed = table_.find(key)->bytes;
    table_.erase(key);
    order_.erase(order_.begin());
    bytes_ -= freed;
    budget_->give_back(freed);
    publish(order_.empty() ? CacheBudget::NO_ENTRY : table_.find(order_.front())->stamp);
    return freed;
  }

  // Moves `key`, which the cache holds, to the back of the order. The published stamp is
  // left as it is: a hit on the front only makes the true oldest stamp later, and give_way
  // corrects it when the budget asks.
  void touch(Key key) {
    if (order_.back() == key) return;
    const auto pos = std::find(order_.begin(), order_.end(), key);
    std::rotate(pos, pos + 1, order_.end());
  }

  // Tells the budget the stamp of the least recently used entry.
  void publish(std::uint64_t stamp) {
    if (registration_ != nullptr) registration_->oldest.store(stamp, std::memory_order_relaxed);
  }

  KeyTable<Key, Slot> table_;
  std::vector<Key> order_;
  std::size_t capacity_;
  std::shared_ptr<CacheBudget> budget_;
  CacheBudget::Registration* registration_;
  std::size_t bytes_ = 0;
};

}  // namespace kavori

#pragma once
// KeyTable: the map from an integer key to a value that LruCache keeps its entries in.
//
// Open addressing with linear probing: the home slot of a key is found by FastHash and a
// mask, and a lookup reads that slot or a few neighbouring ones, where a node-based map would
// follow a bucket pointer and one node pointer per key in its chain (each a likely cache
// miss, since most of a cache is cold). The table holds at most half its slots, so that runs
// of used slots stay short; a removal moves later slots of the run back (no tombstones), so a
// lookup stops at the first free slot.
//
// Invariant: the slot count is 0 or a power of two, at least twice the key count; every key
// is reachable from its home slot without crossing a free slot.
//
// A pointer to a value stays valid until the next add or erase (either may move values).

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "util/fast_hash.h"

namespace kavori {

template <class Key, class Value>
class KeyTable {
 public:
  [[nodiscard]] std::size_t size() const { return count_; }

  // The value under `key`, or null.
  [[nodiscard]] Value* find(Key key) {
    const std::size_t at = slot_of(key);
    return at == NONE ? nullptr : &slots_[at].value;
  }
  [[nodiscard]] const Value* find(Key key) const {
    const std::size_t at = slot_of(key);
    return at == NONE ? nullptr : &slots_[at].value;
  }

  // Grows the table unless it can take one more key and stay at most half full. The one step
  // that allocates: a caller that makes room first can then add one key without failing.
  void reserve_one() {
    if ((count_ + 1) * 2 > slots_.size()) grow();
  }

  // Whether one more key fits without growing the table.
  [[nodiscard]] bool has_room_for_one() const { return (count_ + 1) * 2 <= slots_.size(); }

  // Adds `key`, which must not be in the table, with a value-initialised value, and returns
  // that value. Calls reserve_one first.
  Value& add(Key key) {
    reserve_one();
    return slots_[place(key)].value;
  }

  // Removes `key` and its value, if present.
  void erase(Key key) {
    const std::size_t at = slot_of(key);
    if (at != NONE) erase_slot(at);
  }

 private:
  struct Slot {
    Key key{};
    bool used = false;
    Value value{};
  };
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  static constexpr std::size_t MIN_SLOTS = 16;

  [[nodiscard]] std::size_t home(Key key) const { return FastHash{}(key) & (slots_.size() - 1); }

  [[nodiscard]] std::size_t slot_of(Key key) const {
    if (count_ == 0) return NONE;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used) return NONE;
      if (slot.key == key) return i;
    }
  }

  // The free slot taken for `key` (not in the table); requires room for it.
  std::size_t place(Key key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i].key = key;
    slots_[i].used = true;
    ++count_;
    return i;
  }

  void grow() {
    std::vector<Slot> old(std::max(MIN_SLOTS, slots_.size() * 2));
    old.swap(slots_);
    count_ = 0;
    for (Slot& slot : old) {
      if (slot.used) slots_[place(slot.key)].value = std::move(slot.value);
    }
  }

  // Empties slot `at`, then moves back each later slot of the run whose home does not lie
  // cyclically in (hole, its own position], so that every key stays reachable from its home
  // without crossing a free slot.
  void erase_slot(std::size_t at) {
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

  std::vector<Slot> slots_;  // empty, or a power of two in size
  std::size_t count_ = 0;    // used slots
};

}  // namespace kavori

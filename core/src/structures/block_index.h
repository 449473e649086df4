#pragma once
// The block index of a term dictionary (structures/sstable.h): where each data block of a
// `.terms` file lies and the first key of each, kept as the file stores it; and its builder.
//
// Layout, at the start of the index region, little-endian; varints are unsigned LEB128:
//   u32 num_blocks, then num_blocks entries, each:
//     key part        varint shared, varint suffix_len, suffix_len bytes (structures/
//                     key_match.h): the block's first key, prefix-compressed against the
//                     previous entry's first key; the first entry's previous key is empty
//     varint offset   the block's first byte in the file
//     varint length   its compressed length; the low 32 bits are kept
// The term dictionary's sparse index follows the entries; nothing here reads past them.
//
// Invariants:
// - One decoder reads the entries: the entry cursor of block_index.cpp, whose key parts come
//   from PrefixKeys. Every walk over them (the survey, the counting and the building of
//   restarts, first_key, last_at_most's scan) takes each entry's key length, kept prefix and
//   place in the region from it, so no two walks can see the entries differently.
// - The builder writes only into the room it has sized, and checks every write against it:
//   the rule's restarts are counted and then built by one walk run twice, so that both runs
//   decide alike, and a build whose walk meets other bytes or other decisions than those the
//   room was sized from fails with an error instead of writing past it.
// - Restarts are chosen within one budget, BlockIndexBuilder::Budget::pays_for: every entry is
//   a restart when all of them pay for themselves against the whole region, else the rule
//   takes each one the bytes read through it pay for.
// - Once built, a BlockIndex is immutable: every method may run on many threads at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "util/index_iterator.h"
#include "util/scratch.h"

namespace kavori {

// One block of the block index, as a value (the test writer builds these).
struct BlockIndexEntry {
  std::vector<std::uint8_t> first_key;
  std::uint64_t offset = 0;  // the block's first byte in the file
  std::uint32_t length = 0;  // its compressed length
};

// The block index as the file stores it: each first key prefix-compressed against the one
// before it, in the index region's bytes (which the term dictionary keeps, and this index
// views). Only the first keys of its restart entries are built in full, in one buffer; the
// others are decoded forward from the restart before them when a lookup needs them. Every
// entry is a restart when all first keys fit within KEY_BYTES_PER_REGION_BYTE bytes per byte
// of the region plus KEY_BYTES_SLACK (each restart counted with its record), as they do in
// the dictionaries of real vocabularies, so a lookup is one binary search over built keys.
// Where they do not (long keys sharing long prefixes, or damage: prefix compression lets a
// few bytes repeat a long key), restarts are taken as the bytes read so far pay for them:
// the built bytes stay within the same figure for any file, and a lookup decodes at most the
// entries between two restarts: fewer bytes than the longest of their keys (plus a record)
// divided by KEY_BYTES_PER_REGION_BYTE, and one entry more. No key is too long to open.
//
// Its three arrays are lent memory (util/scratch.h), which serves the next open once this
// one's dictionary goes.
class BlockIndex {
 public:
  // One block of the file: where its compressed bytes are.
  struct Entry {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };
  using Iterator = IndexIterator<BlockIndex>;

  static constexpr std::uint64_t KEY_BYTES_PER_REGION_BYTE = 8;
  static constexpr std::uint64_t KEY_BYTES_SLACK = std::uint64_t{1} << 20;

  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  [[nodiscard]] bool empty() const { return slots_.empty(); }
  [[nodiscard]] Entry operator[](std::size_t i) const {
    return Entry{slots_[i].offset, slots_[i].length};
  }
  [[nodiscard]] Iterator begin() const { return Iterator(this, 0); }
  [[nodiscard]] Iterator end() const { return Iterator(this, slots_.size()); }

  // The first key of entry `i` (< size()), rebuilt into `out` (its contents replaced).
  void first_key(std::size_t i, std::vector<std::uint8_t>& out) const;

  // The last position in [start, end] (start <= end < size()) whose first key is <= `key`,
  // bytewise: on an index whose first keys ascend, the one a binary search over all of
  // them finds, the last of equal keys winning. Nothing when `key` sorts before them all.
  // Allocates nothing.
  [[nodiscard]] std::optional<std::size_t> last_at_most(std::span<const std::uint8_t> key,
                                                        std::size_t start, std::size_t end) const;

  // How many entries are restarts, and the most bytes of entries between two restarts (or
  // after the last): what a lookup may decode past its restart.
  [[nodiscard]] std::size_t restarts() const {
    return restarts_.size() == 0 ? 0 : restarts_.size() - 1;
  }
  [[nodiscard]] std::size_t longest_run() const { return longest_run_; }

 private:
  friend class BlockIndexBuilder;

  struct Slot {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t restart;  // the last restart at or before this entry
  };
  // A restart's key is keys_[key_start, the next restart's key_start); one more record, of
  // the size() entries, ends the last. 24 bytes.
  struct Restart {
    std::size_t key_start;
    std::size_t next_at;  // where the entry after it starts in the region
    std::uint32_t entry;  // its position
  };

  [[nodiscard]] std::span<const std::uint8_t> restart_key(std::size_t r) const {
    return {keys_.data() + restarts_[r].key_start,
            restarts_[r + 1].key_start - restarts_[r].key_start};
  }
  // The scan of last_at_most from restart `r` over the entries after it, up to the next
  // restart or `end`.
  [[nodiscard]] std::optional<std::size_t> scan_from(std::span<const std::uint8_t> key,
                                                     std::size_t r, std::size_t start,
                                                     std::size_t end) const;

  std::span<const std::uint8_t> region_;  // the block index's bytes, entries only
  ScratchVector<Slot> slots_;
  ScratchVector<Restart> restarts_;  // by entry, and the closing record
  ScratchVector<std::uint8_t> keys_;
  std::size_t longest_run_ = 0;
};

// Builds a BlockIndex in walks over the region's block index: the survey checks every entry,
// keeps each block's offset and length, and makes every entry a restart if all of them fit
// (else one more walk counts the rule's restarts and their key bytes); build then builds the
// restarts' keys in the room so sized, each write checked against it.
class BlockIndexBuilder {
 public:
  // The restarts' budget: key bytes (and records) per region byte, and the constant. Tests
  // lower it to see restarts taken apart on small indexes.
  struct Budget {
    std::uint64_t per_region_byte;
    std::uint64_t slack;

    // Whether restarts costing `spent` bytes in all (restart_cost each) fit within what the
    // first `read` bytes of the region pay for: the one test of the budget, for every entry
    // a restart (against the whole region) and for the rule's restarts (against the bytes
    // read through each). `read` is at most a region's length, whose product with the
    // default budget's rate cannot overflow.
    [[nodiscard]] constexpr bool pays_for(std::uint64_t spent, std::uint64_t read) const {
      return spent <= per_region_byte * read + slack;
    }
  };
  static constexpr Budget DEFAULT_BUDGET{BlockIndex::KEY_BYTES_PER_REGION_BYTE,
                                         BlockIndex::KEY_BYTES_SLACK};

  // What a restart of a `key_len`-byte first key costs the budget: its key and its record.
  [[nodiscard]] static constexpr std::uint64_t restart_cost(std::size_t key_len) {
    return std::uint64_t{key_len} + sizeof(BlockIndex::Restart);
  }

  // Walks the block index at the start of `region` (its u32 count, then the entries). An
  // entry that runs past the region fails with "failed to fill whole buffer"; a varint's
  // failure is passed on. The promised count is trusted only as far as the bytes go.
  [[nodiscard]] static IoResult<BlockIndexBuilder> survey(std::span<const std::uint8_t> region,
                                                          Budget budget = DEFAULT_BUDGET);

  // Where the block index ends in the region.
  [[nodiscard]] std::size_t end() const { return end_; }

  // The index over `region`: the surveyed bytes, or a copy of at least their first end()
  // bytes, which must outlive it. Fails (invalid data) only where its walk does not meet what
  // the survey sized, as other bytes than those surveyed would make it, having written
  // nothing past that room. A shortage of memory is std::bad_alloc.
  [[nodiscard]] IoResult<BlockIndex> build(std::span<const std::uint8_t> region) &&;

 private:
  BlockIndexBuilder() = default;

  ScratchVector<BlockIndex::Slot> slots_;
  // When every entry is a restart, their records, the closing one included: the survey
  // makes them as it goes (where each entry ends), and build fills in their keys. Otherwise
  // empty.
  ScratchVector<BlockIndex::Restart> all_restarts_;
  Budget budget_ = DEFAULT_BUDGET;
  std::size_t restarts_ = 0;   // restarts of the rule chosen
  std::size_t key_bytes_ = 0;  // their key bytes
  std::size_t end_ = 0;
};

}  // namespace kavori

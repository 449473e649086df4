#pragma once
// The term dictionary of a segment (its `.terms` file): a sorted table from keys (field id
// as 4 little-endian bytes, then the term's bytes, ordered bytewise) to TermInfo.
//
// File layout, little-endian; varints are unsigned LEB128 (read_vint):
//   [0, index_offset)            data blocks, each zstd-compressed as a whole
//   [index_offset, size - 37)    index region
//   [size - 37, size)            footer
//   (the Bloom filter and dictionary regions sit wherever their offsets say)
//
// Footer, the last 37 bytes:
//   offset  size  field         notes
//   0       8     index_offset  start of the index region, end of the data blocks
//   8       8     opaque_u64    kept, unused
//   16      8     bloom_offset  0: no Bloom filter
//   24      8     dict_offset   0: no compression dictionary
//   32      1     opaque_u8     kept, unused
//   33      4     magic         SSTABLE_MAGIC ("3BTS" on disk)
//
// Index region, parsed from its start; bytes after the sparse index are ignored:
//   u32 num_blocks, then per block: varint shared, varint suffix_len, suffix bytes,
//     varint offset, varint length (low 32 bits kept). The first key is the first
//     min(shared, len(prev)) bytes of the previous entry's first key plus the suffix.
//   u32 num_sparse, then per entry: u16 key_len, key bytes (whole), u32 ordinal.
//
// Bloom filter region: u32 num_bits, u32 num_hashes, u32 n_words, n_words u64 words.
// Dictionary region: u32 dict_len, dict_len bytes of zstd dictionary.
//
// A decompressed data block holds entries back to back (no header, no count): varint
// shared, varint suffix_len, suffix bytes, then the TermInfo. Keys are prefix-compressed
// against the previous entry of the same block; each block starts from an empty key.
//
// TermInfo: tag byte, then
//   0xFF  inline:   u8 count, u8 len (<= 16), len bytes of count varint pairs
//                   (doc delta, term frequency); the first delta is the first doc id
//   0x00  external: varint opaque_u32, varint postings_offset, varint postings_len
//                   (the byte range of the term's posting list in `.post`)

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "directories/directory.h"
#include "error.h"
#include "structures/block_cache.h"
#include "structures/decompress.h"
#include "util/index_iterator.h"
#include "util/scratch.h"

namespace kavori {

inline constexpr std::uint32_t SSTABLE_MAGIC = 0x53544233;
inline constexpr std::size_t SSTABLE_FOOTER_LEN = 37;
inline constexpr std::uint8_t TERM_INFO_EXTERNAL = 0x00;
inline constexpr std::uint8_t TERM_INFO_INLINE = 0xFF;
inline constexpr std::size_t TERM_INFO_INLINE_CAPACITY = 16;

// The postings a TermInfo carries inline: two lists of equal length.
struct InlinePostings {
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> term_freqs;
};

// Where a term's postings are: inline in the dictionary, or a byte range of `.post`.
// A plain value; the fields of the other variant are zero.
struct TermInfo {
  enum class Kind : std::uint8_t { Inline, External };
  Kind kind = Kind::External;
  // Inline.
  std::uint8_t count = 0;
  std::uint8_t len = 0;
  std::array<std::uint8_t, TERM_INFO_INLINE_CAPACITY> data{};  // len payload bytes, rest 0
  // External.
  std::uint32_t opaque_u32 = 0;
  std::uint64_t postings_offset = 0;
  std::uint32_t postings_len = 0;

  // At most TERM_INFO_INLINE_CAPACITY payload bytes are kept.
  [[nodiscard]] static TermInfo make_inline(std::uint8_t count,
                                            std::span<const std::uint8_t> payload);
  [[nodiscard]] static TermInfo make_external(std::uint32_t opaque, std::uint64_t offset,
                                              std::uint32_t length);

  [[nodiscard]] bool is_inline() const { return kind == Kind::Inline; }
  // The inline postings, doc ids as wrapping u32 running sums of the deltas; nothing for an
  // external TermInfo or for a payload that does not decode (the error is dropped).
  [[nodiscard]] std::optional<InlinePostings> inline_postings() const;

  friend bool operator==(const TermInfo&, const TermInfo&) = default;
};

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
// one's dictionary goes. Immutable once built: every method may run on many threads at once.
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
// keeps each block's offset and length, and makes every entry a restart if all fit (else one
// more walk counts the rule's restarts and their bytes); build then builds the restarts' keys
// in their exact room.
class BlockIndexBuilder {
 public:
  // The restarts' budget: key bytes (and records) per region byte, and the constant. Tests
  // lower it to see restarts taken apart on small indexes.
  struct Budget {
    std::uint64_t per_region_byte;
    std::uint64_t slack;
  };
  static constexpr Budget DEFAULT_BUDGET{BlockIndex::KEY_BYTES_PER_REGION_BYTE,
                                         BlockIndex::KEY_BYTES_SLACK};

  // Walks the block index at the start of `region` (its u32 count, then the entries). An
  // entry that runs past the region fails with "failed to fill whole buffer"; a varint's
  // failure is passed on. The promised count is trusted only as far as the bytes go.
  [[nodiscard]] static IoResult<BlockIndexBuilder> survey(std::span<const std::uint8_t> region,
                                                          Budget budget = DEFAULT_BUDGET);

  // Where the block index ends in the region.
  [[nodiscard]] std::size_t end() const { return end_; }

  // The index over `region`: the surveyed bytes, or a copy of at least their first end()
  // bytes, which must outlive it. Fails only to allocate.
  [[nodiscard]] BlockIndex build(std::span<const std::uint8_t> region) &&;

 private:
  BlockIndexBuilder() = default;

  // Which entries are restarts when not all of them can be: the first, then each one whose
  // cost (key bytes and record) the region bytes read through it pay for, within the
  // budget. Fed every entry in order, by both walks that use it, so that they agree.
  struct RestartRule {
    Budget budget = DEFAULT_BUDGET;
    std::uint64_t spent = 0;
    [[nodiscard]] bool take(std::size_t read, std::size_t key_len) {
      const std::uint64_t cost = std::uint64_t{key_len} + sizeof(BlockIndex::Restart);
      if (spent != 0 && spent + cost > budget.per_region_byte * read + budget.slack) {
        return false;
      }
      spent += cost;
      return true;
    }
  };

  // Counts the restarts the rule takes (when not every entry can be one), walking the
  // surveyed entries again.
  void count_restarts(std::span<const std::uint8_t> region);

  ScratchVector<BlockIndex::Slot> slots_;
  // When every entry is a restart, their records, the closing one included: the survey
  // makes them as it goes, and build fills in their keys. Otherwise empty.
  ScratchVector<BlockIndex::Restart> all_restarts_;
  Budget budget_ = DEFAULT_BUDGET;
  std::size_t restarts_ = 0;   // restarts of the rule chosen
  std::size_t key_bytes_ = 0;  // their key bytes
  std::size_t end_ = 0;
};

// One entry of the sparse index. Its key views the index region's bytes, where it is stored
// whole; the term dictionary keeps that buffer for as long as it lives.
struct SparseIndexEntry {
  std::span<const std::uint8_t> key;
  std::uint32_t ordinal = 0;  // a position in the block index
};

// A Bloom filter over whole keys; false from may_contain means certainly absent.
class BloomFilter {
 public:
  // The region's bytes: "Bloom filter data too short" under 12 bytes, "Bloom filter data
  // truncated" when fewer than n_words words follow. Bytes after the last word are ignored.
  [[nodiscard]] static IoResult<BloomFilter> from_bytes(std::span<const std::uint8_t> bytes);

  // Double hashing: probe i tests bit (h1 + i * h2) mod num_bits, with h1 the 64-bit
  // FNV-1a of the key and h2 FNV-1 from the offset basis with its halves exchanged. A probe
  // past the stored words means absent; num_hashes 0 lets every key through; num_bits 0
  // (no defined test) lets every key through too. At most MAX_PROBES probes are made: a
  // stored num_hashes near 2^32 would otherwise cost seconds per lookup on a filter of set
  // bits. A key that passes them all may be present, which only costs the block read.
  [[nodiscard]] bool may_contain(std::span<const std::uint8_t> key) const;

  BloomFilter() = default;
  BloomFilter(BloomFilter&&) noexcept = default;
  BloomFilter& operator=(BloomFilter&&) noexcept = default;
  BloomFilter(const BloomFilter& other);
  BloomFilter& operator=(const BloomFilter& other);
  ~BloomFilter() = default;

  // Far above any useful number of hash functions (about 0.7 per bit stored per key).
  static constexpr std::uint64_t MAX_PROBES = 256;

  [[nodiscard]] std::uint64_t num_bits() const { return num_bits_; }
  [[nodiscard]] std::uint64_t num_hashes() const { return num_hashes_; }
  [[nodiscard]] std::span<const std::uint64_t> words() const { return {words_, n_words_}; }

 private:
  friend class SSTable;
  // Reads the region [start, start + 12 + 8 * n_words) of `file` (n_words from the 12 bytes
  // at `start`), as SSTable::open does, straight into the words the filter keeps; the same
  // failures as the two reads and from_bytes.
  [[nodiscard]] static IoResult<BloomFilter> read(const LazyFileHandle& file, std::uint64_t start);

  // Room for the region read whole: the 12 header bytes end where the words begin, on an
  // 8-byte boundary (the buffer's first 4 bytes stay unused).
  std::unique_ptr<std::uint64_t[]> storage_;
  const std::uint64_t* words_ = nullptr;
  std::size_t n_words_ = 0;
  std::uint64_t num_bits_ = 0;
  std::uint64_t num_hashes_ = 0;
};

// The reader of one `.terms` file. Immutable after open except for its block cache, so
// every method may be called from many threads at once. Lookups read at most one data
// block; decompressed blocks, and the failures of blocks that did not decompress, are
// cached by their position in the block index (LRU, capacity fixed at open), so that every
// answer depends only on the file and the key, never on the lookups made before.
class SSTable {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Reads the footer, the index region, the Bloom filter and the dictionary, one after
  // another; no data block is read. Fails with "SSTable too small" under 37 bytes (nothing
  // read), "Invalid SSTable magic: 0x{:08X}", "failed to fill whole buffer" for an index
  // region cut inside a field, the Bloom filter's errors, and whatever the reads report.
  // The block cache's bytes are drawn from `cache_budget` (null: a budget of its own).
  [[nodiscard]] static IoResult<std::shared_ptr<SSTable>> open(
      LazyFileHandle file, std::size_t cache_blocks,
      std::shared_ptr<CacheBudget> cache_budget = nullptr);

  // The TermInfo of `key`, or nothing when the key is absent (never an error). Fails only
  // when the block read, its decompression or its scan fails.
  [[nodiscard]] IoResult<std::optional<TermInfo>> get(std::span<const std::uint8_t> key) const;

  // The decompressed block at `position` in the block index, from the cache (under that
  // position) or read and decompressed (unlocked) and then cached. A position past the index:
  // invalid data.
  [[nodiscard]] IoResult<Block> load_block(std::size_t position) const;

  // The range [start, end] of block positions that may hold `key`, narrowed by the sparse
  // index; start <= end. Never fails.
  [[nodiscard]] std::pair<std::size_t, std::size_t> sparse_range(
      std::span<const std::uint8_t> key) const;

  // Scans a decompressed block from its start for `key`, decoding every entry up to the
  // decisive one; stops at the first key that is not smaller.
  [[nodiscard]] static IoResult<std::optional<TermInfo>> search_block(
      std::span<const std::uint8_t> block, std::span<const std::uint8_t> key);
  // The same scan with every field checked through ByteReader. search_block runs a scan on
  // raw pointers that gives up on anything a fault could explain and then runs this one, so
  // both always agree; this one alone reports the failures.
  [[nodiscard]] static IoResult<std::optional<TermInfo>> search_block_checked(
      std::span<const std::uint8_t> block, std::span<const std::uint8_t> key);

  [[nodiscard]] const BlockIndex& block_index() const { return block_index_; }
  [[nodiscard]] std::span<const SparseIndexEntry> sparse_index() const {
    return {sparse_index_.data(), sparse_index_.size()};
  }
  [[nodiscard]] const std::optional<BloomFilter>& bloom() const { return bloom_; }
  [[nodiscard]] const std::shared_ptr<const DecompressionDictionary>& dictionary() const {
    return dictionary_;
  }
  [[nodiscard]] const FileSlice& data_slice() const { return data_slice_; }
  [[nodiscard]] std::uint64_t opaque_u64() const { return opaque_u64_; }
  [[nodiscard]] std::uint32_t opaque_u8() const { return opaque_u8_; }
  [[nodiscard]] std::size_t cached_blocks() const { return block_cache_.size(); }
  // Bytes now in the cache (blocks and remembered failures).
  [[nodiscard]] std::size_t cached_bytes() const { return block_cache_.bytes(); }

  // Use open(); public only for std::make_shared.
  SSTable(Private, FileSlice data_slice, BlockIndex block_index, OwnedBytes index_region,
          ScratchVector<SparseIndexEntry> sparse_index, std::optional<BloomFilter> bloom,
          std::shared_ptr<const DecompressionDictionary> dictionary, std::uint64_t opaque_u64,
          std::uint32_t opaque_u8, std::size_t cache_blocks,
          std::shared_ptr<CacheBudget> cache_budget);
  SSTable(const SSTable&) = delete;
  SSTable& operator=(const SSTable&) = delete;

 private:
  FileSlice data_slice_;  // [0, index_offset) of the file
  BlockIndex block_index_;
  OwnedBytes index_region_;  // the index region as read; the sparse keys view it
  ScratchVector<SparseIndexEntry> sparse_index_;
  std::optional<BloomFilter> bloom_;
  std::shared_ptr<const DecompressionDictionary> dictionary_;  // null: blocks have none
  std::uint64_t opaque_u64_;
  std::uint32_t opaque_u8_;
  // Keyed by position in the block index (below 2^32: the count is a u32), not by file
  // offset: in a damaged index two entries may share an offset with different lengths, and
  // each must get its own block.
  mutable BlockCache<std::uint32_t> block_cache_;
};

}  // namespace kavori

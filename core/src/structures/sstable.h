#pragma once
// The term dictionary of a segment (its `.terms` file) and its reader, SSTable: a sorted table
// from keys (field id as 4 little-endian bytes, then the term's bytes, ordered bytewise) to
// TermInfo; with what only the reader uses: the footer, the sparse index, the Bloom filter.
// The block index has its own files (structures/block_index.h), and so has the key part that
// the block index and the data blocks share (structures/key_match.h).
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
//   the block index: u32 num_blocks, then per block its first key as a key part (varint
//     shared, varint suffix_len, suffix bytes) prefix-compressed against the previous
//     block's, varint offset, varint length (low 32 bits kept); see block_index.h.
//   u32 num_sparse, then per entry: u16 key_len, key bytes (whole), u32 ordinal.
//
// Bloom filter region: u32 num_bits, u32 num_hashes, u32 n_words, n_words u64 words.
// Dictionary region: u32 dict_len, dict_len bytes of zstd dictionary.
//
// A decompressed data block holds entries back to back (no header, no count): a key part
// (varint shared, varint suffix_len, suffix bytes), then the TermInfo. Keys are
// prefix-compressed against the previous entry of the same block; each block starts from an
// empty key.
//
// TermInfo: tag byte, then
//   0xFF  inline:   u8 count, u8 len (<= 16), len bytes of count varint pairs
//                   (doc delta, term frequency); the first delta is the first doc id
//   0x00  external: varint opaque_u32, varint postings_offset, varint postings_len
//                   (the byte range of the term's posting list in `.post`)
//
// Invariants: no count, length or offset read from the file is trusted (damage ends in an
// error or a missed key, never in a fault or an allocation beyond what the bytes hold); an
// SSTable is immutable after open except for its block cache, so every method may be called
// from many threads at once, and every answer depends only on the file and the key.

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
#include "structures/block_index.h"
#include "structures/decompress.h"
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

#pragma once
// StoreReader: the reader of a segment's `.store` file, which keeps the JSON record of every
// document of the segment in local id order, packed into zstd-compressed blocks.
//
// File layout, in file order, little-endian:
//   [0, index_offset)               data blocks, each one or more zstd frames
//   dict_offset: u32 L, L bytes     the zstd dictionary; only when has_dict != 0 and
//                                   dict_offset != 0
//   block index                     u32 n, then n StoreBlockEntry of 20 bytes; starts after
//                                   the dictionary record if one was read, else at
//                                   index_offset; bytes after the n-th entry are ignored
//   footer                          the last 32 bytes (StoreFooter)
//
// A decompressed block holds the records of documents first_doc, first_doc + 1, ... one after
// another, each a u32 length followed by that many bytes of JSON text (one Document). A block
// has no header, record count or trailer.
//
// Thread-safety: after open() nothing changes but the block cache, which sits behind its own
// lock held for one cache operation only; any number of threads may call get() at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "byte_reader.h"
#include "directories/directory.h"
#include "document.h"
#include "error.h"
#include "schema.h"
#include "structures/block_cache.h"
#include "structures/decompress.h"
#include "util/index_iterator.h"

namespace kavori {

// The last 32 bytes of a `.store` file; offsets relative to the footer's first byte:
//   offset  size  field
//   0       8     index_offset  end of the data blocks
//   8       8     dict_offset   position of the dictionary record; 0: none
//   16      4     num_docs      documents in the store
//   20      4     has_dict      non-zero: a dictionary is present
//   24      4     version       == STORE_VERSION
//   28      4     magic         == STORE_MAGIC (bytes 52 4F 54 53 on disk)
struct StoreFooter {
  static constexpr std::size_t LEN = 32;
  static constexpr std::uint32_t STORE_MAGIC = 0x53544F52;
  static constexpr std::uint32_t STORE_VERSION = 2;

  std::uint64_t index_offset = 0;
  std::uint64_t dict_offset = 0;
  std::uint32_t num_docs = 0;
  std::uint32_t has_dict = 0;
  std::uint32_t version = 0;
  std::uint32_t magic = 0;

  // Decodes exactly LEN bytes, testing the magic before the version:
  // "Invalid store magic", then "Unsupported store version: {}".
  [[nodiscard]] static IoResult<StoreFooter> decode(std::span<const std::uint8_t> bytes);
};

// One entry of the block index:
//   offset  size  field
//   0       4     first_doc       local id of the block's first document
//   4       8     offset          position of the block's compressed bytes in the file
//   12      4     compressed_len
//   16      4     num_docs        documents in the block
struct StoreBlockEntry {
  static constexpr std::size_t LEN = 20;

  std::uint32_t first_doc = 0;
  std::uint64_t offset = 0;
  std::uint32_t compressed_len = 0;
  std::uint32_t num_docs = 0;

  // Reads the LEN bytes above; bytes that end first: "failed to fill whole buffer".
  [[nodiscard]] static IoResult<StoreBlockEntry> decode(ByteReader& reader);

  friend bool operator==(const StoreBlockEntry&, const StoreBlockEntry&) = default;
};

// The block index as the reader keeps it: the region's own bytes, read once into lent memory
// (util/scratch.h), each entry decoded where it is read. Cheap to copy (the bytes are shared).
class StoreBlockIndex {
 public:
  using Iterator = IndexIterator<StoreBlockIndex>;

  StoreBlockIndex() = default;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Requires i < size().
  [[nodiscard]] StoreBlockEntry operator[](std::size_t i) const;
  [[nodiscard]] std::uint32_t first_doc(std::size_t i) const {
    return load_u32_le(entries_ + i * StoreBlockEntry::LEN);
  }
  [[nodiscard]] Iterator begin() const { return Iterator(this, 0); }
  [[nodiscard]] Iterator end() const { return Iterator(this, size_); }

  // The position of the last entry whose first_doc <= doc (0 when there is none) by the
  // binary search below: with size = n and base = 0, while size > 1, half = size / 2 and
  // mid = base + half; base = mid unless doc < first_doc(mid); size -= half. Requires a
  // non-empty index. Where the first_docs ascend, one guess from the first block's length
  // usually lands on that entry at once; it is taken only when it is the answer the search
  // would give, so the result is the search's for every index, sound or not.
  [[nodiscard]] std::size_t find(std::uint32_t doc) const;

 private:
  friend IoResult<StoreBlockIndex> decode_block_index(OwnedBytes region);

  OwnedBytes region_;                      // keeps the entries' bytes
  const std::uint8_t* entries_ = nullptr;  // the first entry, just after the count
  std::size_t size_ = 0;
  bool ascending_ = false;  // every first_doc >= the one before it
};

// Decodes a block index: u32 n, then n entries, checked once against the bytes and then
// read in place. Fewer than 4 bytes, or bytes that end inside an entry: "failed to fill
// whole buffer". Bytes after the n-th entry are ignored; the index keeps only the count and
// the entries (a region with more is copied down to them).
[[nodiscard]] IoResult<StoreBlockIndex> decode_block_index(OwnedBytes region);

// The bytes of record `skip` of a decompressed block (0 = the block's first record), a view
// into `block`. A length prefix cut short: "failed to fill whole buffer"; a length past the
// end of the block: "Invalid doc length" (for the target as for the records before it).
[[nodiscard]] IoResult<std::span<const std::uint8_t>> find_record(
    std::span<const std::uint8_t> block, std::uint32_t skip);

// Reads one record as a Document. A record that does not decode fails with invalid data
// carrying the JSON reader's message unchanged. The schema is not consulted.
[[nodiscard]] IoResult<Document> decode_document(std::span<const std::uint8_t> bytes,
                                                 const Schema& schema);

class StoreReader {
  struct Token {};

 public:
  // Reads the footer, the optional dictionary and the block index; no data block is read.
  // The cache holds at most `cache_blocks` decompressed blocks (0 behaves as 1), whose bytes
  // are drawn from `cache_budget` (null: a budget of its own).
  [[nodiscard]] static IoResult<std::shared_ptr<StoreReader>> open(
      LazyFileHandle file, std::size_t cache_blocks,
      std::shared_ptr<CacheBudget> cache_budget = nullptr);

  // The Document of a local id, or nothing when the id is at or beyond num_docs() (then no
  // lock is taken and nothing is read). Reads and decompresses at most one block, none when
  // it is cached (a block that failed to decompress is cached as that failure). The answer
  // depends only on the file and the id, never on the fetches made before. The schema is
  // only handed on to decode_document.
  [[nodiscard]] IoResult<std::optional<Document>> get(std::uint32_t doc,
                                                      const Schema& schema) const;

  // The footer's document count; not compared with the block index.
  [[nodiscard]] std::uint32_t num_docs() const { return num_docs_; }
  [[nodiscard]] const StoreBlockIndex& block_index() const { return block_index_; }
  // nullptr when the store has no dictionary.
  [[nodiscard]] const std::shared_ptr<const DecompressionDictionary>& dictionary() const {
    return dictionary_;
  }
  // Entries now in the cache (blocks and remembered failures), and their bytes.
  [[nodiscard]] std::size_t cached_blocks() const { return block_cache_.size(); }
  [[nodiscard]] std::size_t cached_bytes() const { return block_cache_.bytes(); }

  // Use open(); public only so that make_shared can reach it.
  StoreReader(Token, StoreBlockIndex block_index,
              std::shared_ptr<const DecompressionDictionary> dictionary, FileSlice data_slice,
              std::size_t cache_blocks, std::shared_ptr<CacheBudget> cache_budget,
              std::uint32_t num_docs);

 private:
  // The decompressed block of the entry at `position` in the block index, from the cache or
  // read, decompressed and inserted.
  [[nodiscard]] IoResult<Block> load_block(std::size_t position,
                                           const StoreBlockEntry& entry) const;

  StoreBlockIndex block_index_;
  std::shared_ptr<const DecompressionDictionary> dictionary_;
  FileSlice data_slice_;  // [0, index_offset) of the file
  // Keyed by position in the block index (below 2^32: the count is a u32), not by first_doc:
  // in a damaged index two entries may share a first_doc, and each must get its own block.
  mutable BlockCache<std::uint32_t> block_cache_;
  std::uint32_t num_docs_;
};

}  // namespace kavori

#pragma once
// Test-only writer of term dictionaries (`.terms` files): entries in the order given (the
// caller sorts them, or deliberately does not), packed into zstd-compressed blocks of a
// chosen number of entries with prefix-compressed keys, followed by the block index, an
// optional sparse index, an optional Bloom filter, an optional compression dictionary and
// the footer; the layout structures/sstable.h reads.
//
// write_term_files() is the entry point for whole-index writers: sorted (key, postings)
// in, `.terms` and `.post` bytes out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "structures/block_index.h"
#include "structures/sstable.h"
#include "support/postings_writer.h"
#include "support/test_util.h"

namespace kavori::testing {

// A term-dictionary key: the field id as 4 little-endian bytes, then the term's bytes.
[[nodiscard]] std::vector<std::uint8_t> term_key(std::uint32_t field, std::string_view term);

struct TermEntry {
  std::vector<std::uint8_t> key;
  TermInfo info;
};

struct TermWithPostings {
  std::vector<std::uint8_t> key;
  std::vector<Posting> postings;
};

enum class BlockDictionary : std::uint8_t {
  None,     // blocks compressed without a dictionary; dict_offset 0
  Trained,  // a zstd dictionary trained on the entries (ZDICT_trainFromBuffer)
  Raw,      // raw content: `raw_dictionary`, or the first keys if that is empty
};

struct SSTableWriterOptions {
  std::size_t entries_per_block = 64;  // 0 behaves as 1
  // A sparse entry for every `sparse_every`-th block (0, n, 2n, ...); 0: no sparse index.
  std::size_t sparse_every = 4;
  bool bloom = false;
  std::uint32_t bloom_bits_per_key = 10;
  std::uint32_t bloom_hashes = 7;
  BlockDictionary dictionary = BlockDictionary::None;
  std::size_t trained_dictionary_size = 4096;
  std::vector<std::uint8_t> raw_dictionary;
  int level = 3;
  std::uint64_t opaque_u64 = 0;
  std::uint8_t opaque_u8 = 0;
};

// What the writer put where, for tests that aim at a block or a region.
struct WrittenTerms {
  std::vector<std::uint8_t> bytes;  // the whole file
  std::vector<BlockIndexEntry> blocks;
  std::uint64_t index_offset = 0;
  std::uint64_t bloom_offset = 0;
  std::uint64_t dict_offset = 0;
};

// The on-disk TermInfo: tag byte and fields.
void append_term_info(std::vector<std::uint8_t>& out, const TermInfo& info);
// The uncompressed bytes of one data block of these entries.
[[nodiscard]] std::vector<std::uint8_t> encode_block(std::span<const TermEntry> entries);
// A Bloom filter region holding the keys, hashed as BloomFilter::may_contain tests them.
[[nodiscard]] std::vector<std::uint8_t> bloom_region(
    std::span<const std::vector<std::uint8_t>> keys, std::uint32_t bits_per_key,
    std::uint32_t num_hashes);

[[nodiscard]] WrittenTerms write_sstable(std::span<const TermEntry> entries,
                                         const SSTableWriterOptions& options = {});

struct TermFiles {
  std::vector<std::uint8_t> terms;
  std::vector<std::uint8_t> postings;
};

// `.terms` and `.post` of the given terms (keys ascending bytewise), with inline postings
// for short lists as `postings_options` allows.
[[nodiscard]] TermFiles write_term_files(std::span<const TermWithPostings> terms,
                                         const SSTableWriterOptions& terms_options = {},
                                         const PostingsWriterOptions& postings_options = {});

// `bytes` written as "seg.terms" in a temporary directory, opened on request.
class TermsFile {
 public:
  explicit TermsFile(const std::vector<std::uint8_t>& bytes);
  [[nodiscard]] IoResult<std::shared_ptr<SSTable>> open(std::size_t cache_blocks = 256) const;
  void remove() const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace kavori::testing

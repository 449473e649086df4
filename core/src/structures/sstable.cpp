#include "structures/sstable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "byte_reader.h"
#include "structures/key_match.h"
#include "util/logging.h"

namespace kavori {
namespace {

constexpr const char* LOG_TARGET = "kavori_core::structures::sstable";
constexpr std::size_t BLOOM_HEADER_LEN = 12;
// The smallest encoding of a sparse entry: a u16 and a u32. The reservation for a promised
// count never exceeds what the bytes left can hold (block-index entries are counted first).
constexpr std::size_t MIN_SPARSE_ENTRY_LEN = 6;

// The record of a block read, built out of line: formatted in place, the record made its
// callback too large to inline, and the callback's closure was then built before every cache
// lookup, on hits too (15 instructions of a hit's 266).
[[gnu::cold, gnu::noinline]] std::string miss_record(std::size_t position, std::uint64_t start,
                                                     std::uint64_t end) {
  return "SSTable::load_block idx=" + std::to_string(position) + " CACHE MISS, reading bytes [" +
         std::to_string(start) + "-" + std::to_string(end) + "]";
}

std::string magic_message(std::uint32_t magic) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", magic);
  return std::string("Invalid SSTable magic: 0x") + hex;
}

struct Footer {
  std::uint64_t index_offset;
  std::uint64_t opaque_u64;
  std::uint64_t bloom_offset;
  std::uint64_t dict_offset;
  std::uint8_t opaque_u8;

  static IoResult<Footer> decode(ByteReader& reader) {
    Footer f{};
    KV_ASSIGN_OR_RETURN(f.index_offset, reader.read_u64_le());
    KV_ASSIGN_OR_RETURN(f.opaque_u64, reader.read_u64_le());
    KV_ASSIGN_OR_RETURN(f.bloom_offset, reader.read_u64_le());
    KV_ASSIGN_OR_RETURN(f.dict_offset, reader.read_u64_le());
    KV_ASSIGN_OR_RETURN(f.opaque_u8, reader.read_u8());
    KV_ASSIGN_OR_RETURN(const std::uint32_t magic, reader.read_u32_le());
    if (magic != SSTABLE_MAGIC) return std::unexpected(invalid_data(magic_message(magic)));
    return f;
  }
};

// The index region decoded from its bytes: the block index surveyed (its keys are built once
// the region's bytes are final), and each sparse key viewing the region, which the caller
// keeps.
struct IndexRegion {
  BlockIndexBuilder blocks;
  ScratchVector<SparseIndexEntry> sparse;
  std::size_t used = 0;  // the bytes up to the end of the sparse index

  static IoResult<IndexRegion> decode(std::span<const std::uint8_t> bytes) {
    KV_ASSIGN_OR_RETURN(BlockIndexBuilder blocks, BlockIndexBuilder::survey(bytes));
    IndexRegion region{std::move(blocks), {}, 0};
    const std::uint8_t* p = bytes.data() + region.blocks.end();
    const std::uint8_t* const end = bytes.data() + bytes.size();
    const auto remaining = [&] { return static_cast<std::size_t>(end - p); };

    if (remaining() < 4) return std::unexpected(fill_buffer_eof());
    const std::uint32_t num_sparse = load_u32_le(p);
    p += 4;
    region.sparse.reserve(std::min<std::size_t>(num_sparse, remaining() / MIN_SPARSE_ENTRY_LEN));
    for (std::uint32_t i = 0; i < num_sparse; ++i) {
      if (remaining() < 2) return std::unexpected(fill_buffer_eof());
      const std::size_t key_len = load_u16_le(p);
      p += 2;
      if (remaining() < key_len) return std::unexpected(fill_buffer_eof());
      const std::span<const std::uint8_t> key(p, key_len);
      p += key_len;
      if (remaining() < 4) return std::unexpected(fill_buffer_eof());
      region.sparse.push_back(SparseIndexEntry{key, load_u32_le(p)});
      p += 4;
    }
    region.used = static_cast<std::size_t>(p - bytes.data());
    return region;
  }
};

}  // namespace

// ---- TermInfo ----

TermInfo TermInfo::make_inline(std::uint8_t count, std::span<const std::uint8_t> payload) {
  TermInfo info;
  info.kind = Kind::Inline;
  info.count = count;
  const std::size_t n = std::min(payload.size(), TERM_INFO_INLINE_CAPACITY);
  info.len = static_cast<std::uint8_t>(n);
  std::copy_n(payload.begin(), n, info.data.begin());
  return info;
}

TermInfo TermInfo::make_external(std::uint32_t opaque, std::uint64_t offset, std::uint32_t length) {
  TermInfo info;
  info.kind = Kind::External;
  info.opaque_u32 = opaque;
  info.postings_offset = offset;
  info.postings_len = length;
  return info;
}

std::optional<InlinePostings> TermInfo::inline_postings() const {
  if (kind != Kind::Inline) return std::nullopt;
  // The payload holds at most 16 bytes, and every pair takes at least two of them.
  if (len > TERM_INFO_INLINE_CAPACITY || 2 * std::size_t{count} > len) return std::nullopt;
  const std::uint8_t* p = data.data();
  const std::uint8_t* const end = p + len;
  InlinePostings out;
  out.docs.reserve(count);
  out.term_freqs.reserve(count);
  std::uint32_t doc = 0;
  for (unsigned i = 0; i < count; ++i) {
    auto delta = read_vint(p, end);
    if (!delta) return std::nullopt;
    auto tf = read_vint(p, end);
    if (!tf) return std::nullopt;
    doc += static_cast<std::uint32_t>(*delta);
    out.docs.push_back(doc);
    out.term_freqs.push_back(static_cast<std::uint32_t>(*tf));
  }
  return out;
}

// ---- BloomFilter ----

namespace {

// Room for a region of `len` bytes (12 header bytes, then words) in `storage`, placed so that
// the words start on an 8-byte boundary; returns where the region's first byte goes.
std::uint8_t* bloom_storage(std::size_t len, std::unique_ptr<std::uint64_t[]>& storage) {
  // new[] of a trivial type leaves the words unset: the read writes every byte used.
  storage.reset(new std::uint64_t[(4 + len + 7) / 8]);
  return reinterpret_cast<std::uint8_t*>(storage.get()) + 4;
}

// The words of a region held as bloom_storage places it, as the file's little-endian values.
const std::uint64_t* bloom_words(const std::unique_ptr<std::uint64_t[]>& storage,
                                 std::size_t n_words) {
  std::uint64_t* words = storage.get() + 2;
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < n_words; ++i) {
      words[i] = load_u64_le(reinterpret_cast<const std::uint8_t*>(words + i));
    }
  }
  return words;
}

}  // namespace

BloomFilter::BloomFilter(const BloomFilter& other)
    : n_words_(other.n_words_), num_bits_(other.num_bits_), num_hashes_(other.num_hashes_) {
  bloom_storage(BLOOM_HEADER_LEN + 8 * n_words_, storage_);
  words_ = storage_.get() + 2;
  if (n_words_ != 0) std::memcpy(storage_.get() + 2, other.words_, 8 * n_words_);
}

BloomFilter& BloomFilter::operator=(const BloomFilter& other) {
  if (this != &other) *this = BloomFilter(other);
  return *this;
}

IoResult<BloomFilter> BloomFilter::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < BLOOM_HEADER_LEN) {
    return std::unexpected(invalid_data("Bloom filter data too short"));
  }
  const std::uint32_t n_words = load_u32_le(bytes.data() + 8);
  if ((bytes.size() - BLOOM_HEADER_LEN) / 8 < n_words) {
    return std::unexpected(invalid_data("Bloom filter data truncated"));
  }
  const std::size_t len = BLOOM_HEADER_LEN + 8 * std::size_t{n_words};
  BloomFilter filter;
  std::memcpy(bloom_storage(len, filter.storage_), bytes.data(), len);
  filter.words_ = bloom_words(filter.storage_, n_words);
  filter.n_words_ = n_words;
  filter.num_bits_ = load_u32_le(bytes.data());
  filter.num_hashes_ = load_u32_le(bytes.data() + 4);
  return filter;
}

IoResult<BloomFilter> BloomFilter::read(const LazyFileHandle& file, std::uint64_t start) {
  // Offsets near 2^64 wrap into reversed ranges, which the reads refuse.
  std::array<std::uint8_t, BLOOM_HEADER_LEN> head;
  KV_TRY(file.read_exact_at(start, head));
  const std::uint32_t n_words = load_u32_le(head.data() + 8);
  BloomFilter filter;
  const std::uint8_t* region = nullptr;
  KV_TRY(file.read_range_into(start, start + BLOOM_HEADER_LEN + 8 * std::uint64_t{n_words},
                              [&](std::size_t len) {
                                std::uint8_t* out = bloom_storage(len, filter.storage_);
                                region = out;
                                return out;
                              }));
  // The read returned the whole region, so the header's own count of words fits in it (the
  // file may have changed since the first read: the count is taken again, as it is stored).
  const std::uint32_t stored = load_u32_le(region + 8);
  if (stored > n_words) return std::unexpected(invalid_data("Bloom filter data truncated"));
  filter.words_ = bloom_words(filter.storage_, stored);
  filter.n_words_ = stored;
  filter.num_bits_ = load_u32_le(region);
  filter.num_hashes_ = load_u32_le(region + 4);
  return filter;
}

bool BloomFilter::may_contain(std::span<const std::uint8_t> key) const {
  constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;
  if (num_hashes_ == 0) return true;
  // No bit can be tested against an empty range of positions; let the key through.
  if (num_bits_ == 0) return true;
  std::uint64_t h1 = 0xcbf29ce484222325ULL;
  std::uint64_t h2 = 0x84222325cbf29ce4ULL;
  for (const std::uint8_t b : key) {
    h1 = (h1 ^ b) * FNV_PRIME;
    h2 = (h2 * FNV_PRIME) ^ b;
  }
  const std::uint64_t probes = std::min(num_hashes_, MAX_PROBES);
  for (std::uint64_t i = 0; i < probes; ++i) {
    const std::uint64_t bit = h1 % num_bits_;
    const std::uint64_t word = bit / 64;
    if (word >= n_words_) return false;
    if (((words_[static_cast<std::size_t>(word)] >> (bit % 64)) & 1) == 0) return false;
    h1 += h2;
  }
  return true;
}

// ---- SSTable ----

SSTable::SSTable(Private, FileSlice data_slice, BlockIndex block_index, OwnedBytes index_region,
                 ScratchVector<SparseIndexEntry> sparse_index, std::optional<BloomFilter> bloom,
                 std::shared_ptr<const DecompressionDictionary> dictionary,
                 std::uint64_t opaque_u64, std::uint32_t opaque_u8, std::size_t cache_blocks,
                 std::shared_ptr<CacheBudget> cache_budget)
    : data_slice_(std::move(data_slice)),
      block_index_(std::move(block_index)),
      index_region_(std::move(index_region)),
      sparse_index_(std::move(sparse_index)),
      bloom_(std::move(bloom)),
      dictionary_(std::move(dictionary)),
      opaque_u64_(opaque_u64),
      opaque_u8_(opaque_u8),
      block_cache_(cache_blocks, std::move(cache_budget)) {}

IoResult<std::shared_ptr<SSTable>> SSTable::open(LazyFileHandle file, std::size_t cache_blocks,
                                                 std::shared_ptr<CacheBudget> cache_budget) {
  const std::uint64_t size = file.file_size();
  if (size < SSTABLE_FOOTER_LEN) return std::unexpected(invalid_data("SSTable too small"));
  const std::uint64_t footer_start = size - SSTABLE_FOOTER_LEN;

  std::array<std::uint8_t, SSTABLE_FOOTER_LEN> footer_bytes;
  KV_TRY(file.read_exact_at(footer_start, footer_bytes));
  ByteReader footer_reader(footer_bytes);
  KV_ASSIGN_OR_RETURN(const Footer footer, Footer::decode(footer_reader));

  // A reversed range (index_offset beyond the footer) is refused by the read. The region's
  // buffer is kept: the sparse index views it.
  OwnedBytes index_bytes;
  KV_TRY(file.read_range_into(footer.index_offset, footer_start, [&](std::size_t n) {
    std::span<std::uint8_t> fill;
    index_bytes = OwnedBytes::lent(n, fill);
    return fill.data();
  }));
  KV_ASSIGN_OR_RETURN(IndexRegion index, IndexRegion::decode(index_bytes.as_slice()));
  if (index.used < index_bytes.size()) {
    // Only the bytes the index was decoded from are kept: those after it (of a damaged file,
    // whose region may span most of it) go with the region they came in.
    const std::uint8_t* const from = index_bytes.as_slice().data();
    OwnedBytes kept = OwnedBytes::lent_copy(index_bytes.as_slice().first(index.used));
    const std::uint8_t* const to = kept.as_slice().data();
    for (std::size_t i = 0; i < index.sparse.size(); ++i) {
      SparseIndexEntry& entry = index.sparse[i];
      entry.key = std::span<const std::uint8_t>(to + (entry.key.data() - from), entry.key.size());
    }
    index_bytes = std::move(kept);
  }
  KV_ASSIGN_OR_RETURN(BlockIndex blocks, std::move(index.blocks).build(index_bytes.as_slice()));

  // Offsets near 2^64 wrap into reversed ranges, which the reads refuse.
  std::optional<BloomFilter> bloom;
  if (footer.bloom_offset != 0) {
    KV_ASSIGN_OR_RETURN(bloom, BloomFilter::read(file, footer.bloom_offset));
  }

  std::shared_ptr<const DecompressionDictionary> dictionary;
  if (footer.dict_offset != 0) {
    const std::uint64_t start = footer.dict_offset;
    std::array<std::uint8_t, 4> head;
    KV_TRY(file.read_exact_at(start, head));
    const std::uint32_t dict_len = load_u32_le(head.data());
    // Read straight into the bytes the dictionary keeps, once the range has passed the checks.
    std::vector<std::uint8_t> dict;
    KV_TRY(file.read_range_into(start + 4, start + 4 + std::uint64_t{dict_len}, [&](std::size_t n) {
      dict.resize(n);
      return dict.data();
    }));
    dictionary = std::make_shared<const DecompressionDictionary>(std::move(dict));
  }

  return std::make_shared<SSTable>(
      Private{}, FileSlice(file, 0, footer.index_offset), std::move(blocks), std::move(index_bytes),
      std::move(index.sparse), std::move(bloom), std::move(dictionary), footer.opaque_u64,
      footer.opaque_u8, cache_blocks, std::move(cache_budget));
}

std::pair<std::size_t, std::size_t> SSTable::sparse_range(std::span<const std::uint8_t> key) const {
  const std::size_t n = block_index_.size();
  if (sparse_index_.empty()) return {0, n == 0 ? 0 : n - 1};
  // The first sparse entry whose key is greater; the one before it is the last <= key.
  auto it = std::upper_bound(sparse_index_.begin(), sparse_index_.end(), key,
                             [](std::span<const std::uint8_t> k, const SparseIndexEntry& e) {
                               return compare_keys(k, e.key) < 0;
                             });
  const std::size_t i =
      it == sparse_index_.begin() ? 0 : static_cast<std::size_t>(it - sparse_index_.begin()) - 1;
  const std::size_t start = sparse_index_[i].ordinal;
  const std::size_t next = i + 1 < sparse_index_.size() ? sparse_index_[i + 1].ordinal : n;
  std::size_t end = next == 0 ? 0 : next - 1;
  if (end < start) end = start;
  return {start, end};
}

IoResult<std::optional<TermInfo>> SSTable::get(std::span<const std::uint8_t> key) const {
  const std::size_t n = block_index_.size();
  KV_LOG_DEBUG(LOG_TARGET, "SSTable::get called, key_len=" + std::to_string(key.size()) +
                               ", total_blocks=" + std::to_string(n) +
                               ", sparse_entries=" + std::to_string(sparse_index_.size()));
  if (bloom_ && !bloom_->may_contain(key)) {
    KV_LOG_DEBUG(LOG_TARGET, std::string("SSTable::get bloom filter negative"));
    return std::nullopt;
  }
  auto [start, end] = sparse_range(key);
  KV_LOG_DEBUG(LOG_TARGET, "SSTable::get sparse_range=[" + std::to_string(start) + ", " +
                               std::to_string(end) + "]");
  // A damaged sparse index may point past the block index (or there is none): the key is
  // then reported absent.
  if (n == 0 || start >= n) return std::nullopt;
  end = std::min(end, n - 1);

  // The last block in [start, end] whose first key is <= key; before them all, the first of
  // a range that does not start the index.
  std::size_t block;
  if (const auto at = block_index_.last_at_most(key, start, end)) {
    block = *at;
  } else if (start == 0) {
    KV_LOG_DEBUG(LOG_TARGET, std::string("SSTable::get key not found (before first block)"));
    return std::nullopt;
  } else {
    block = start;
  }

  KV_LOG_DEBUG(LOG_TARGET, "SSTable::get loading block_idx=" + std::to_string(block));
  KV_ASSIGN_OR_RETURN(const Block bytes, load_block(block));
  return search_block(*bytes, key);
}

IoResult<Block> SSTable::load_block(std::size_t position) const {
  if (position >= block_index_.size()) {
    return std::unexpected(
        invalid_data("SSTable block " + std::to_string(position) +
                     " out of range (blocks: " + std::to_string(block_index_.size()) + ")"));
  }
  const BlockIndex::Entry entry = block_index_[position];
  // Wraps for a damaged offset near 2^64; the slice then refuses the reversed range.
  const std::uint64_t end = entry.offset + entry.length;
  return block_cache_.load(
      static_cast<std::uint32_t>(position), data_slice_, entry.offset, end, dictionary_.get(),
      [&] {
        KV_LOG_DEBUG(LOG_TARGET,
                     "SSTable::load_block idx=" + std::to_string(position) + " CACHE HIT");
      },
      [&] { KV_LOG_DEBUG(LOG_TARGET, miss_record(position, entry.offset, end)); });
}

namespace {

enum class Scan : std::uint8_t { Found, Absent, Unsure };

// The scan of search_block on raw pointers, for blocks without faults: the same entries
// decoded, the same comparisons, the same result. Anything a fault could explain (a varint
// cut short or too long, a suffix or payload past the end, an unknown tag, an inline length
// above 16) answers Unsure, and the checked scan runs from the start to report it exactly.
Scan scan_block(std::span<const std::uint8_t> block, std::span<const std::uint8_t> key,
                TermInfo& found) {
  const std::uint8_t* p = block.data();
  const std::uint8_t* const end = p + block.size();
  PrefixKeys keys;
  KeyMatch match(key);
  while (p != end) {
    KeyPart part;
    if (keys.read(p, end, part) != VintStatus::Ok) return Scan::Unsure;
    const int order = match.step(part);

    if (p == end) return Scan::Unsure;
    const std::uint8_t tag = *p++;
    if (tag == TERM_INFO_EXTERNAL) {
      std::uint64_t opaque;
      std::uint64_t offset;
      std::uint64_t length;
      if (!try_read_vint(p, end, opaque) || !try_read_vint(p, end, offset) ||
          !try_read_vint(p, end, length)) {
        return Scan::Unsure;
      }
      if (order == 0) {
        found = TermInfo::make_external(static_cast<std::uint32_t>(opaque), offset,
                                        static_cast<std::uint32_t>(length));
      }
    } else if (tag == TERM_INFO_INLINE) {
      if (end - p < 2) return Scan::Unsure;
      const std::uint8_t count = p[0];
      const std::uint8_t len = p[1];
      p += 2;
      if (len > end - p || len > TERM_INFO_INLINE_CAPACITY) return Scan::Unsure;
      if (order == 0) found = TermInfo::make_inline(count, std::span<const std::uint8_t>(p, len));
      p += len;
    } else {
      return Scan::Unsure;
    }
    if (order == 0) return Scan::Found;
    if (order > 0) return Scan::Absent;
  }
  return Scan::Absent;
}

}  // namespace

IoResult<std::optional<TermInfo>> SSTable::search_block_checked(std::span<const std::uint8_t> block,
                                                                std::span<const std::uint8_t> key) {
  const std::uint8_t* p = block.data();
  const std::uint8_t* const end = p + block.size();
  PrefixKeys keys;
  KeyMatch match(key);
  while (p != end) {
    KeyPart part;
    if (const VintStatus s = keys.read(p, end, part); s != VintStatus::Ok) {
      return std::unexpected(vint_error(s));
    }
    // -1: the entry's key is smaller than `key`, 0: equal, 1: greater.
    const int order = match.step(part);

    if (p == end) return std::unexpected(fill_buffer_eof());
    const std::uint8_t tag = *p++;
    TermInfo info;
    if (tag == TERM_INFO_EXTERNAL) {
      KV_ASSIGN_OR_RETURN(const std::uint64_t opaque, read_vint(p, end));
      KV_ASSIGN_OR_RETURN(const std::uint64_t offset, read_vint(p, end));
      KV_ASSIGN_OR_RETURN(const std::uint64_t length, read_vint(p, end));
      if (order == 0) {
        info = TermInfo::make_external(static_cast<std::uint32_t>(opaque), offset,
                                       static_cast<std::uint32_t>(length));
      }
    } else if (tag == TERM_INFO_INLINE) {
      if (end - p < 2) return std::unexpected(fill_buffer_eof());
      const std::uint8_t count = p[0];
      const std::uint8_t len = p[1];
      p += 2;
      if (len > end - p) return std::unexpected(fill_buffer_eof());
      const std::span<const std::uint8_t> payload(p, len);
      p += len;
      if (len > TERM_INFO_INLINE_CAPACITY) {
        return std::unexpected(invalid_data("Inline TermInfo length " + std::to_string(len) +
                                            " exceeds " +
                                            std::to_string(TERM_INFO_INLINE_CAPACITY)));
      }
      if (order == 0) info = TermInfo::make_inline(count, payload);
    } else {
      return std::unexpected(invalid_data("Invalid TermInfo tag: " + std::to_string(tag)));
    }

    if (order == 0) return info;
    if (order > 0) return std::nullopt;
  }
  return std::nullopt;
}

IoResult<std::optional<TermInfo>> SSTable::search_block(std::span<const std::uint8_t> block,
                                                        std::span<const std::uint8_t> key) {
  TermInfo found;
  switch (scan_block(block, key, found)) {
    case Scan::Found:
      return found;
    case Scan::Absent:
      return std::nullopt;
    case Scan::Unsure:
      break;
  }
  return search_block_checked(block, key);
}

}  // namespace kavori

#include "structures/sstable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "byte_reader.h"
#include "util/logging.h"

namespace kavori {
namespace {

constexpr const char* LOG_TARGET = "kavori_core::structures::sstable";
constexpr std::size_t BLOOM_HEADER_LEN = 12;
// The smallest encoding of a sparse entry: a u16 and a u32. The reservation for a promised
// count never exceeds what the bytes left can hold (block-index entries are counted first).
constexpr std::size_t MIN_SPARSE_ENTRY_LEN = 6;
// The smallest encoding of a block-index entry: four one-byte varints (an empty suffix).
constexpr std::size_t MIN_BLOCK_ENTRY_LEN = 4;
// Bytewise order: unsigned bytes, and a proper prefix sorts first.
int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string magic_message(std::uint32_t magic) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", magic);
  return std::string("Invalid SSTable magic: 0x") + hex;
}

// One prefix-compressed entry's key, as the block index and the data blocks store it: varint
// shared (bytes kept of the previous entry's key, at most its length), varint suffix_len,
// then the suffix.
struct KeyPart {
  std::uint64_t shared;
  const std::uint8_t* suffix;
  std::size_t suffix_len;
};

// Reads a KeyPart at `p` and moves past it; a varint's failure, or "failed to fill whole
// buffer" for a suffix past `end`.
[[gnu::always_inline]] inline IoResult<KeyPart> read_key_part(const std::uint8_t*& p,
                                                              const std::uint8_t* end) {
  KeyPart part;
  KV_ASSIGN_OR_RETURN(part.shared, read_vint(p, end));
  KV_ASSIGN_OR_RETURN(const std::uint64_t suffix_len, read_vint(p, end));
  if (suffix_len > static_cast<std::uint64_t>(end - p)) return std::unexpected(fill_buffer_eof());
  part.suffix = p;
  part.suffix_len = static_cast<std::size_t>(suffix_len);
  p += part.suffix_len;
  return part;
}

// The same without the error: false where read_key_part fails.
[[gnu::always_inline]] inline bool try_read_key_part(const std::uint8_t*& p,
                                                     const std::uint8_t* end, KeyPart& part) {
  std::uint64_t suffix_len;
  if (!try_read_vint(p, end, part.shared) || !try_read_vint(p, end, suffix_len)) return false;
  if (suffix_len > static_cast<std::uint64_t>(end - p)) return false;
  part.suffix = p;
  part.suffix_len = static_cast<std::size_t>(suffix_len);
  p += part.suffix_len;
  return true;
}

// The comparison of a run of prefix-compressed keys with `key`, one entry at a time and in
// order: the data blocks' entries, for both scans, and the block index's entries after a
// restart. The entry keys are never built. Each is compared with `key` through `match`, the
// length of the common prefix of the previous entry's key and `key`, and the previous key's
// order: an entry that keeps more than `match` bytes of the previous key keeps the byte at
// position `match` where that key parts from `key` (or, when `key` is a proper prefix of it,
// all of `key` and more), so it is ordered as that key is; only entries that keep at most
// `match` bytes compare their suffix, from the byte where they part from the previous key.
// (The previous key never equals `key` there: then `match` is its whole length.)
class KeyMatch {
 public:
  // After an empty key.
  explicit KeyMatch(std::span<const std::uint8_t> key) : key_(key), order_(key.empty() ? 0 : -1) {}

  // Starts after the whole key `previous` instead; returns its order (as step does).
  int restart(std::span<const std::uint8_t> previous) {
    const std::size_t n = std::min(previous.size(), key_.size());
    std::size_t same = 0;
    while (same < n && previous[same] == key_[same]) ++same;
    match_ = same;
    current_ = previous.size();
    if (same < n) {
      order_ = previous[same] < key_[same] ? -1 : 1;
    } else {
      order_ = previous.size() == key_.size() ? 0 : previous.size() < key_.size() ? -1 : 1;
    }
    return order_;
  }

  // The next entry, stored as `shared_raw` bytes kept of the previous entry's key (at most
  // its length are) and the `suffix_size` bytes at `suffix`: -1 when its key is smaller than
  // `key`, 0 when equal, 1 when greater.
  [[nodiscard, gnu::always_inline]] int step(std::uint64_t shared_raw, const std::uint8_t* suffix,
                                             std::size_t suffix_size) {
    const std::size_t shared =
        shared_raw < current_ ? static_cast<std::size_t>(shared_raw) : current_;
    current_ = shared + suffix_size;
    // Most entries keep more than `match_` bytes of the previous key and are ordered with no
    // comparison: laid out as the rarer path, the comparison took a cached lookup (64 entries
    // a block) from 565 to 555 ns.
    if (shared <= match_) [[unlikely]] {
      const std::uint8_t* const rest = key_.data() + shared;
      const std::size_t rest_size = key_.size() - shared;
      const std::size_t n = std::min(rest_size, suffix_size);
      std::size_t same = 0;
      while (same < n && suffix[same] == rest[same]) ++same;
      match_ = shared + same;
      if (same < n) {
        order_ = suffix[same] < rest[same] ? -1 : 1;
      } else if (suffix_size == rest_size) {
        order_ = 0;
      } else {
        order_ = suffix_size < rest_size ? -1 : 1;
      }
    }
    return order_;
  }

 private:
  std::span<const std::uint8_t> key_;
  std::size_t match_ = 0;    // common prefix of the previous entry's key and `key`
  std::size_t current_ = 0;  // length of the previous entry's key
  int order_;                // the previous entry's key against `key`
};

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

// ---- BlockIndex ----

namespace {

// The block offset and length after an entry's key part, skipped.
[[gnu::always_inline]] inline bool skip_block_range(const std::uint8_t*& p,
                                                    const std::uint8_t* end) {
  std::uint64_t ignored;
  return try_read_vint(p, end, ignored) && try_read_vint(p, end, ignored);
}

}  // namespace

IoResult<BlockIndexBuilder> BlockIndexBuilder::survey(std::span<const std::uint8_t> region,
                                                      Budget budget) {
  const std::uint8_t* const begin = region.data();
  const std::uint8_t* p = begin;
  const std::uint8_t* const end = p + region.size();
  if (end - p < 4) return std::unexpected(fill_buffer_eof());
  const std::uint32_t num_blocks = load_u32_le(p);
  p += 4;

  BlockIndexBuilder builder;
  builder.budget_ = budget;
  // Every entry takes at least MIN_BLOCK_ENTRY_LEN bytes, which bounds the room taken: a walk
  // that ends has found that many entries, and fills the room exactly.
  const std::size_t room =
      std::min<std::size_t>(num_blocks, static_cast<std::size_t>(end - p) / MIN_BLOCK_ENTRY_LEN);
  BlockIndex::Slot* const slots = builder.slots_.extend(room);
  // Every entry a restart, while they fit the budget of the whole region: their records as
  // the entries go (each key after the one before it), the keys built later.
  const std::uint64_t all_budget = budget.per_region_byte * region.size() + budget.slack;
  std::uint64_t all_cost = 0;
  BlockIndex::Restart* const restarts = builder.all_restarts_.extend(room + 1);
  std::size_t key_bytes = 0;
  std::size_t previous = 0;  // the length of the previous entry's key
  for (std::uint32_t i = 0; i < num_blocks; ++i) {
    KV_ASSIGN_OR_RETURN(const KeyPart part, read_key_part(p, end));
    KV_ASSIGN_OR_RETURN(const std::uint64_t offset, read_vint(p, end));
    KV_ASSIGN_OR_RETURN(const std::uint64_t length, read_vint(p, end));
    // Each key is at most the bytes read, and the sums stop growing past the budget: none
    // below overflows.
    const std::size_t keep =
        part.shared < previous ? static_cast<std::size_t>(part.shared) : previous;
    previous = keep + part.suffix_len;
    if (all_cost <= all_budget) {
      all_cost += std::uint64_t{previous} + sizeof(BlockIndex::Restart);
      restarts[i] = BlockIndex::Restart{key_bytes, static_cast<std::size_t>(p - begin), i};
      key_bytes += previous;
    }
    // Its restart is itself while every entry is one; the rule's restarts are set by build.
    slots[i] = BlockIndex::Slot{offset, static_cast<std::uint32_t>(length), i};
  }
  builder.end_ = static_cast<std::size_t>(p - begin);
  if (all_cost <= all_budget) {
    restarts[num_blocks] = BlockIndex::Restart{key_bytes, builder.end_, num_blocks};
    builder.restarts_ = num_blocks;
    builder.key_bytes_ = key_bytes;
  } else {
    builder.all_restarts_ = {};
    builder.count_restarts(region);
  }
  return builder;
}

void BlockIndexBuilder::count_restarts(std::span<const std::uint8_t> region) {
  const std::uint8_t* const begin = region.data();
  const std::uint8_t* p = begin + 4;
  const std::uint8_t* const end = begin + end_;
  RestartRule rule{budget_, 0};
  std::size_t previous = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    KeyPart part{};
    // The survey read these bytes whole: neither fails.
    (void)try_read_key_part(p, end, part);
    (void)skip_block_range(p, end);
    const std::size_t keep =
        part.shared < previous ? static_cast<std::size_t>(part.shared) : previous;
    previous = keep + part.suffix_len;
    if (rule.take(static_cast<std::size_t>(p - begin), previous)) {
      ++restarts_;
      key_bytes_ += previous;
    }
  }
}

BlockIndex BlockIndexBuilder::build(std::span<const std::uint8_t> region) && {
  BlockIndex index;
  index.region_ = region.first(end_);
  index.slots_ = std::move(slots_);
  const std::size_t n = index.slots_.size();
  std::uint8_t* const keys = index.keys_.extend(key_bytes_);
  const std::uint8_t* const begin = region.data();
  const std::uint8_t* const end = begin + end_;

  if (!all_restarts_.empty()) {
    // Each key is the first `keep` bytes of the one before it, then its suffix; the records
    // give where each entry starts and how long its key is.
    index.restarts_ = std::move(all_restarts_);
    const BlockIndex::Restart* const restarts = index.restarts_.data();
    std::size_t previous = 0;  // where the previous key starts
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = begin + (i == 0 ? 4 : restarts[i - 1].next_at);
      KeyPart part{};
      // The survey read these bytes whole: this does not fail.
      (void)try_read_key_part(p, end, part);
      const std::size_t at = restarts[i].key_start;
      const std::size_t keep = restarts[i + 1].key_start - at - part.suffix_len;
      std::uint8_t* const out = keys + at;
      // Keys are short: a plain loop beats a library call per part.
      for (std::size_t k = 0; k < keep; ++k) out[k] = keys[previous + k];
      for (std::size_t k = 0; k < part.suffix_len; ++k) out[keep + k] = part.suffix[k];
      previous = at;
    }
    return index;
  }

  BlockIndex::Restart* const restarts = index.restarts_.extend(restarts_ + 1);
  const std::uint8_t* p = begin + 4;
  RestartRule rule{budget_, 0};
  std::size_t written = 0;    // key bytes
  std::size_t r = 0;          // restarts
  std::size_t run_start = 0;  // where the entries after the last restart start
  // The previous entry's key: a restart's, built, or in `running`, which follows the keys
  // between restarts. Each restart copies at most its key; `running` takes at most the
  // first key after a restart whole (at most that restart's key), then only suffixes.
  const std::uint8_t* previous = nullptr;
  std::size_t previous_len = 0;
  bool previous_running = false;
  std::vector<std::uint8_t> running;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = static_cast<std::size_t>(p - begin);
    KeyPart part{};
    // The survey read these bytes whole: neither fails.
    (void)try_read_key_part(p, end, part);
    (void)skip_block_range(p, end);
    const std::size_t keep =
        part.shared < previous_len ? static_cast<std::size_t>(part.shared) : previous_len;
    const std::size_t key_len = keep + part.suffix_len;
    const std::size_t read = static_cast<std::size_t>(p - begin);
    if (rule.take(read, key_len)) {
      std::uint8_t* const out = keys + written;
      std::copy_n(previous, keep, out);
      std::copy_n(part.suffix, part.suffix_len, out + keep);
      if (r != 0) index.longest_run_ = std::max(index.longest_run_, at - run_start);
      restarts[r++] = BlockIndex::Restart{written, read, static_cast<std::uint32_t>(i)};
      written += key_len;
      previous = out;
      previous_running = false;
      run_start = read;
    } else {
      if (previous_running) {
        running.resize(keep);
      } else {
        running.assign(previous, previous + keep);
      }
      running.insert(running.end(), part.suffix, part.suffix + part.suffix_len);
      previous = running.data();
      previous_running = true;
    }
    previous_len = key_len;
    index.slots_[i].restart = static_cast<std::uint32_t>(r - 1);
  }
  index.longest_run_ = std::max(index.longest_run_, end_ - run_start);
  restarts[r] = BlockIndex::Restart{written, end_, static_cast<std::uint32_t>(n)};
  return index;
}

void BlockIndex::first_key(std::size_t i, std::vector<std::uint8_t>& out) const {
  const std::size_t r = slots_[i].restart;
  const auto key = restart_key(r);
  out.assign(key.begin(), key.end());
  const std::uint8_t* p = region_.data() + restarts_[r].next_at;
  const std::uint8_t* const end = region_.data() + region_.size();
  for (std::size_t at = restarts_[r].entry; at < i; ++at) {
    KeyPart part{};
    if (!try_read_key_part(p, end, part) || !skip_block_range(p, end)) break;  // read at build
    out.resize(std::min<std::uint64_t>(part.shared, out.size()));
    out.insert(out.end(), part.suffix, part.suffix + part.suffix_len);
  }
}

std::optional<std::size_t> BlockIndex::last_at_most(std::span<const std::uint8_t> key,
                                                    std::size_t start, std::size_t end) const {
  // The restarts whose entries lie in [start, end]: [lo, slots_[end].restart].
  const std::size_t before = slots_[start].restart;  // the last at or before start
  std::size_t lo = before + (restarts_[before].entry < start ? 1 : 0);
  // `lo` becomes the first of them whose key is greater than `key`.
  const std::size_t first = lo;
  std::size_t count = slots_[end].restart + 1 - lo;
  while (count > 0) {
    const std::size_t half = count / 2;
    if (compare_keys(key, restart_key(lo + half)) < 0) {
      count = half;
    } else {
      lo += half + 1;
      count -= half + 1;
    }
  }
  if (lo != first) {
    // A restart in range is <= key; the entries after it, up to the next restart (greater,
    // or past `end`), may be too.
    const std::size_t r = lo - 1;
    const std::size_t at = restarts_[r].entry;
    if (at == end || restarts_[r + 1].entry == at + 1) return at;
    return scan_from(key, r, start, end);
  }
  // No restart in range is <= key: only the entries from `start` up to the next restart may
  // be, decoded from the restart before `start`.
  if (restarts_[before].entry == start) return std::nullopt;
  return scan_from(key, before, start, end);
}

std::optional<std::size_t> BlockIndex::scan_from(std::span<const std::uint8_t> key, std::size_t r,
                                                 std::size_t start, std::size_t end) const {
  KeyMatch match(key);
  std::size_t at = restarts_[r].entry;
  int order = match.restart(restart_key(r));
  std::optional<std::size_t> found;
  if (at >= start) {
    if (order > 0) return found;
    found = at;
  }
  const std::size_t last = std::min(end, std::size_t{restarts_[r + 1].entry} - 1);
  const std::uint8_t* p = region_.data() + restarts_[r].next_at;
  const std::uint8_t* const region_end = region_.data() + region_.size();
  while (at < last) {
    ++at;
    KeyPart part{};
    if (!try_read_key_part(p, region_end, part) || !skip_block_range(p, region_end)) break;
    order = match.step(part.shared, part.suffix, part.suffix_len);
    if (at >= start) {
      if (order > 0) break;
      found = at;
    }
  }
  return found;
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
  BlockIndex blocks = std::move(index.blocks).build(index_bytes.as_slice());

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
      [&] {
        KV_LOG_DEBUG(LOG_TARGET, "SSTable::load_block idx=" + std::to_string(position) +
                                     " CACHE MISS, reading bytes [" + std::to_string(entry.offset) +
                                     "-" + std::to_string(end) + "]");
      });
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
  KeyMatch match(key);
  while (p != end) {
    KeyPart part;
    if (!try_read_key_part(p, end, part)) return Scan::Unsure;
    const int order = match.step(part.shared, part.suffix, part.suffix_len);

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
  KeyMatch match(key);
  while (p != end) {
    KV_ASSIGN_OR_RETURN(const KeyPart part, read_key_part(p, end));
    // -1: the entry's key is smaller than `key`, 0: equal, 1: greater.
    const int order = match.step(part.shared, part.suffix, part.suffix_len);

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

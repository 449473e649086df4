#include "structures/postings/posting.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "byte_reader.h"

namespace kavori {
namespace {

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_vint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The steps of one block's pairs (see decode_block_pairs).
class PairReader {
 public:
  PairReader(std::span<const std::uint8_t> bytes, std::uint32_t min_doc, std::uint32_t* docs,
             std::uint32_t* tfs)
      : p_(bytes.data()),
        end_(bytes.data() + bytes.size()),
        min_doc_(min_doc),
        docs_(docs),
        tfs_(tfs) {}

  [[nodiscard]] std::size_t kept() const { return n_; }

  // One pair, read as the format says. False when no later pair can be kept: a doc out of
  // order ends the block, and so does a failed read at the end of the bytes (every later
  // read would fail too); a pair that cannot be read elsewhere is left out.
  bool pair() {
    std::uint64_t value;
    std::uint64_t tf;
    if (static_cast<std::size_t>(end_ - p_) >= 2 * MAX_VINT_BYTES) [[likely]] {
      if (((p_[0] | p_[1]) & 0x80) == 0) [[likely]] {
        // The common pair: doc value and frequency of one byte each, one test.
        value = p_[0];
        tf = p_[1];
        p_ += 2;
      } else {
        const bool ok_value = read_vint_unchecked(p_, value);
        const bool ok_tf = read_vint_unchecked(p_, tf);
        if (!(ok_value && ok_tf)) [[unlikely]] {
          return true;
        }
      }
    } else {
      const bool ok_value = try_read_vint(p_, end_, value);
      const bool ok_tf = try_read_vint(p_, end_, tf);
      if (!(ok_value && ok_tf)) return p_ != end_;
    }
    return keep(prev_ + static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(tf));
  }

#if KV_POSTINGS_SSE2
  static constexpr std::size_t GROUP = 8;
  // What one try of group() did: decoded GROUP pairs, or decoded none and left the next
  // `pairs_one_at_a_time` (at least 1) to pair() before the next try. One word, so that the
  // try costs what a count would.
  struct GroupTry {
    std::size_t pairs_one_at_a_time;
    [[nodiscard]] bool decoded() const { return pairs_one_at_a_time == 0; }
    static GroupTry decoded_group() { return {0}; }
    static GroupTry one_at_a_time(std::size_t pairs) { return {pairs}; }
  };

  // GROUP pairs at once when they are all one-byte pairs that keep ascending from a doc
  // already kept. Otherwise nothing is decoded, and the general steps take the one-byte pairs
  // up to the first longer one and that one, or a single pair where a doc would not ascend.
  // Needs at least GROUP pairs left in the count, 2 * GROUP bytes and a doc kept.
  GroupTry group() {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (high != 0)
      return GroupTry::one_at_a_time(static_cast<std::size_t>(std::countr_zero(high)) / 2 + 1);
    // As u16 lanes: the low byte is the doc value, the high byte the frequency.
    const __m128i zero = _mm_setzero_si128();
    __m128i deltas = _mm_and_si128(bytes, _mm_set1_epi16(0x00FF));
    const __m128i tfs = _mm_srli_epi16(bytes, 8);
    // A value of 0 repeats the doc before it: the block ends there.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(deltas, zero)) != 0) return GroupTry::one_at_a_time(1);
    // Prefix sums in u16 (at most 8 * 127).
    deltas = _mm_add_epi16(deltas, _mm_slli_si128(deltas, 2));
    deltas = _mm_add_epi16(deltas, _mm_slli_si128(deltas, 4));
    deltas = _mm_add_epi16(deltas, _mm_slli_si128(deltas, 8));
    const auto total = static_cast<std::uint32_t>(_mm_extract_epi16(deltas, 7));
    // The last doc must stay below TERMINATED (and not wrap).
    if (total >= TERMINATED - prev_) return GroupTry::one_at_a_time(1);
    const __m128i base = _mm_set1_epi32(static_cast<int>(prev_));
    auto* docs = reinterpret_cast<__m128i*>(docs_ + n_);
    auto* tf_out = reinterpret_cast<__m128i*>(tfs_ + n_);
    _mm_storeu_si128(docs, _mm_add_epi32(_mm_unpacklo_epi16(deltas, zero), base));
    _mm_storeu_si128(docs + 1, _mm_add_epi32(_mm_unpackhi_epi16(deltas, zero), base));
    _mm_storeu_si128(tf_out, _mm_unpacklo_epi16(tfs, zero));
    _mm_storeu_si128(tf_out + 1, _mm_unpackhi_epi16(tfs, zero));
    n_ += GROUP;
    prev_ += total;
    min_doc_ = prev_ + 1;
    p_ += 2 * GROUP;
    return GroupTry::decoded_group();
  }
  [[nodiscard]] bool group_fits(std::uint64_t left) const {
    return n_ > 0 && left >= GROUP && static_cast<std::size_t>(end_ - p_) >= 2 * GROUP;
  }
#endif

 private:
  bool keep(std::uint32_t doc, std::uint32_t tf) {
    if (doc < min_doc_ || doc == TERMINATED) [[unlikely]] {
      return false;
    }
    docs_[n_] = doc;
    tfs_[n_] = tf;
    ++n_;
    prev_ = doc;
    min_doc_ = doc + 1;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint32_t prev_ = 0;
  std::uint32_t min_doc_;
  std::uint32_t* docs_;
  std::uint32_t* tfs_;
  std::size_t n_ = 0;
};

}  // namespace

std::size_t decode_block_pairs(std::span<const std::uint8_t> bytes, std::uint64_t count,
                               std::uint32_t min_doc, std::uint32_t* docs, std::uint32_t* tfs,
                               PairDecoding decoding) {
  PairReader reader(bytes, min_doc, docs, tfs);
  std::uint64_t left = count;
#if KV_POSTINGS_SSE2
  if (decoding == PairDecoding::Simd) {
    while (left > 0) {
      std::size_t one_at_a_time = 1;
      if (reader.group_fits(left)) {
        const PairReader::GroupTry tried = reader.group();
        left -= tried.decoded() ? PairReader::GROUP : 0;
        one_at_a_time = tried.pairs_one_at_a_time;
      }
      for (; one_at_a_time > 0 && left > 0; --one_at_a_time, --left) {
        if (!reader.pair()) return reader.kept();
      }
    }
    return reader.kept();
  }
#else
  (void)decoding;
#endif
  for (; left > 0; --left) {
    if (!reader.pair()) break;
  }
  return reader.kept();
}

IoResult<BlockPostingList> BlockPostingList::view(std::span<const std::uint8_t> bytes,
                                                  std::shared_ptr<const void> owner,
                                                  std::uint32_t num_docs) {
  ByteReader reader(bytes);
  BlockPostingList list;
  list.num_docs_ = num_docs;
  KV_ASSIGN_OR_RETURN(list.doc_count_, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(const std::uint32_t n, reader.read_u32_le());
  // Entries that the bytes cannot hold fail as the first one they end in would.
  if (n > reader.remaining() / SkipEntry::LEN) return std::unexpected(fill_buffer_eof());
  KV_ASSIGN_OR_RETURN(const auto records, reader.read_bytes(n * SkipEntry::LEN));
  KV_ASSIGN_OR_RETURN(const std::uint32_t data_len, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(list.data_, reader.read_bytes(data_len));
  list.skips_ = SkipTable(records.data(), n);
  list.owner_ = std::move(owner);
  return list;
}

IoResult<BlockPostingList> BlockPostingList::deserialize(std::span<const std::uint8_t> bytes,
                                                         std::uint32_t num_docs) {
  auto copy = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  const std::span<const std::uint8_t> held(*copy);
  return view(held, std::move(copy), num_docs);
}

BlockPostingList BlockPostingList::from_postings(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> postings, std::uint32_t num_docs) {
  // The serialised form, built as the skip entries and the data, then viewed.
  const std::size_t n = (postings.size() + POSTING_BLOCK_SIZE - 1) / POSTING_BLOCK_SIZE;
  std::vector<std::uint8_t> skips;
  skips.reserve(n * SkipEntry::LEN);
  std::vector<std::uint8_t> data;
  for (std::size_t start = 0; start < postings.size(); start += POSTING_BLOCK_SIZE) {
    const auto run = postings.subspan(start, std::min(POSTING_BLOCK_SIZE, postings.size() - start));
    put_u32_le(skips, run.front().first);
    put_u32_le(skips, run.back().first);
    put_u32_le(skips, static_cast<std::uint32_t>(data.size()));
    put_vint(data, run.size());
    std::uint32_t prev = 0;
    for (const auto& [doc, tf] : run) {
      put_vint(data, static_cast<std::uint32_t>(doc - prev));
      put_vint(data, tf);
      prev = doc;
    }
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(12 + skips.size() + data.size());
  put_u32_le(*bytes, static_cast<std::uint32_t>(postings.size()));
  put_u32_le(*bytes, static_cast<std::uint32_t>(n));
  bytes->insert(bytes->end(), skips.begin(), skips.end());
  put_u32_le(*bytes, static_cast<std::uint32_t>(data.size()));
  bytes->insert(bytes->end(), data.begin(), data.end());
  BlockPostingList list;
  list.doc_count_ = static_cast<std::uint32_t>(postings.size());
  list.num_docs_ = num_docs;
  list.skips_ = SkipTable(bytes->data() + 8, n);
  list.data_ = std::span<const std::uint8_t>(*bytes).subspan(12 + skips.size());
  list.owner_ = std::move(bytes);
  return list;
}

BlockPostingIterator::BlockPostingIterator() {
  // Every slot holds a value from the start, the ones past a block included, which the
  // seek reads (and ignores).
  inline_docs_.fill(TERMINATED);
  inline_tfs_.fill(0);
  docs_ = inline_docs_.data();
  tfs_ = inline_tfs_.data();
}

BlockPostingIterator::BlockPostingIterator(const BlockPostingList& list) : BlockPostingIterator() {
  keep_alive_ = list.owner_;
  skips_ = list.skips_;
  data_ = list.data_;
  doc_count_ = list.doc_count_;
  num_docs_ = list.num_docs_;
  end_block_ = skips_.size();
  if (skips_.empty()) return;  // exhausted from the start
  exhausted_ = false;
  decode_block(0, 0);
  if (len_ == 0) set_exhausted();
}

BlockPostingIterator::BlockPostingIterator(BlockPostingIterator&& other) noexcept
    : BlockPostingIterator() {
  *this = std::move(other);
}

BlockPostingIterator& BlockPostingIterator::operator=(BlockPostingIterator&& other) noexcept {
  if (this == &other) return *this;
  keep_alive_ = std::move(other.keep_alive_);
  skips_ = other.skips_;
  data_ = other.data_;
  doc_count_ = other.doc_count_;
  num_docs_ = other.num_docs_;
  end_block_ = other.end_block_;
  block_floor_ = other.block_floor_;
  len_ = other.len_;
  pos_ = other.pos_;
  current_block_ = other.current_block_;
  exhausted_ = other.exhausted_;
  const bool spilled = other.docs_ != other.inline_docs_.data();
  spill_docs_ = std::move(other.spill_docs_);
  spill_tfs_ = std::move(other.spill_tfs_);
  if (spilled) {
    docs_ = spill_docs_.data();
    tfs_ = spill_tfs_.data();
  } else {
    // The block and its TERMINATED slot; the slots after them hold values already.
    std::copy_n(other.inline_docs_.begin(), len_ + 1, inline_docs_.begin());
    std::copy_n(other.inline_tfs_.begin(), len_ + 1, inline_tfs_.begin());
    docs_ = inline_docs_.data();
    tfs_ = inline_tfs_.data();
  }
  // Leave `other` an exhausted cursor over nothing.
  other.skips_ = {};
  other.data_ = {};
  other.end_block_ = 0;
  other.docs_ = other.inline_docs_.data();
  other.tfs_ = other.inline_tfs_.data();
  other.inline_docs_[0] = TERMINATED;
  other.inline_tfs_[0] = 0;
  other.len_ = 0;
  other.pos_ = 0;
  other.exhausted_ = true;
  return *this;
}

void BlockPostingIterator::set_exhausted() {
  exhausted_ = true;
  pos_ = len_;  // the (TERMINATED, 0) slot
}

void BlockPostingIterator::load_block(std::size_t i) {
  if (exhausted_) {
    pos_ = len_;
    return;
  }
  if (i >= end_block_) {
    set_exhausted();
    return;
  }
  // Here the current block is not empty (a cursor that is not exhausted is on a posting).
  std::uint32_t floor = 0;
  if (i > current_block_) {
    floor = len_ > 0 ? docs_[len_ - 1] + 1 : block_floor_;
  } else if (i == current_block_) {
    floor = block_floor_;
  }
  decode_block(i, floor);
  if (len_ == 0) set_exhausted();
}

void BlockPostingIterator::decode_block(std::size_t i, std::uint32_t min_doc) {
  current_block_ = i;
  pos_ = 0;
  len_ = 0;
  docs_ = inline_docs_.data();
  tfs_ = inline_tfs_.data();

  std::size_t n = 0;
  const std::uint32_t offset = skips_.offset(i);
  if (offset <= data_.size()) {
    const std::uint8_t* p = data_.data() + offset;
    const std::uint8_t* const end = data_.data() + data_.size();
    std::uint64_t count;
    if (try_read_vint(p, end, count)) {
      // Each posting takes at least two bytes, so the room needed never exceeds what the
      // bytes left can hold, whatever the count says.
      const std::size_t cap =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, (end - p) / 2));
      if (cap > POSTING_BLOCK_SIZE) [[unlikely]] {
        spill_docs_.resize(cap + DOC_SLACK);
        spill_tfs_.resize(cap + DOC_SLACK);
        docs_ = spill_docs_.data();
        tfs_ = spill_tfs_.data();
      }
      n = decode_block_pairs(std::span<const std::uint8_t>(p, end), count, min_doc, docs_, tfs_,
                             PairDecoding::Simd);
    }
  }
  docs_[n] = TERMINATED;
  tfs_[n] = 0;
  len_ = n;
  block_floor_ = min_doc;
  // The docs ascend, so the last one tells whether any is past the segment's documents.
  if (n > 0 && docs_[n - 1] >= num_docs_) [[unlikely]] {
    end_list_in_block(i);
  }
}

void BlockPostingIterator::end_list_in_block(std::size_t i) {
  end_block_ = i + 1;
  len_ = static_cast<std::size_t>(std::lower_bound(docs_, docs_ + len_, num_docs_) - docs_);
  docs_[len_] = TERMINATED;
  tfs_[len_] = 0;
}

std::uint32_t BlockPostingIterator::advance_block() {
  if (exhausted_ || len_ == 0 || current_block_ + 1 >= end_block_) {
    set_exhausted();
    return TERMINATED;
  }
  const std::uint32_t last = docs_[len_ - 1];
  decode_block(current_block_ + 1, last + 1);
  if (len_ == 0) {
    set_exhausted();
    return TERMINATED;
  }
  return docs_[0];
}

std::uint32_t BlockPostingIterator::seek_blocks(std::uint32_t target) {
  // Called with target above every doc of the current, non-empty block.
  std::uint32_t min_doc = docs_[len_ - 1] + 1;
  for (std::size_t j = current_block_ + 1; j < end_block_; ++j) {
    if (skips_.last_doc(j) < target) continue;
    decode_block(j, min_doc);
    if (len_ == 0) break;
    const std::size_t p = first_doc_at_or_above(docs_, 0, target);  // len_ at the latest
    if (p < len_) {
      pos_ = p;
      return docs_[p];
    }
    // A skip entry that promised more than its block holds: go on with the next blocks.
    min_doc = docs_[len_ - 1] + 1;
  }
  set_exhausted();
  return TERMINATED;
}

}  // namespace kavori

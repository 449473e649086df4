#include "structures/postings/posting.h"

#include <algorithm>

#include "byte_reader.h"

namespace kavori {
namespace {

// One skip entry as stored: first_doc, last_doc, offset.
struct SkipRecord {
  static constexpr std::size_t LEN = 12;
  static IoResult<SkipEntry> decode(ByteReader& reader) {
    SkipEntry e;
    KV_ASSIGN_OR_RETURN(e.first_doc, reader.read_u32_le());
    KV_ASSIGN_OR_RETURN(e.last_doc, reader.read_u32_le());
    KV_ASSIGN_OR_RETURN(e.offset, reader.read_u32_le());
    return e;
  }
};
// The longest varint; a pair of them is the most one posting can take.
constexpr std::size_t MAX_VINT_BYTES = 10;

void put_vint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The varint of read_vint without bounds checks: the caller has made sure that at least
// MAX_VINT_BYTES bytes remain. Same results, same bytes consumed; false for "too long".
inline bool read_vint_unchecked(const std::uint8_t*& p, std::uint64_t& out) {
  std::uint8_t b = *p++;
  if (b < 0x80) [[likely]] {
    out = b;
    return true;
  }
  std::uint64_t value = b & 0x7F;
  for (unsigned k = 1; k < 9; ++k) {
    b = *p++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if (b < 0x80) {
      out = value;
      return true;
    }
  }
  b = *p++;
  if (b >= 0x80) return false;
  out = value | (static_cast<std::uint64_t>(b) << 63);
  return true;
}

}  // namespace

BlockPostingList::BlockPostingList() : storage_(std::make_shared<const Storage>()) {}

IoResult<BlockPostingList> BlockPostingList::deserialize(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  auto storage = std::make_shared<Storage>();
  KV_ASSIGN_OR_RETURN(storage->doc_count, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(const std::uint32_t n, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(storage->skips, decode_array<SkipRecord>(reader, n));
  KV_ASSIGN_OR_RETURN(const std::uint32_t data_len, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(auto data, reader.read_bytes(data_len));
  storage->data.assign(data.begin(), data.end());
  return BlockPostingList(std::move(storage));
}

BlockPostingList BlockPostingList::from_postings(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> postings) {
  auto storage = std::make_shared<Storage>();
  storage->doc_count = static_cast<std::uint32_t>(postings.size());
  storage->skips.reserve((postings.size() + POSTING_BLOCK_SIZE - 1) / POSTING_BLOCK_SIZE);
  for (std::size_t start = 0; start < postings.size(); start += POSTING_BLOCK_SIZE) {
    const std::size_t n = std::min(POSTING_BLOCK_SIZE, postings.size() - start);
    const auto run = postings.subspan(start, n);
    storage->skips.push_back(SkipEntry{run.front().first, run.back().first,
                                       static_cast<std::uint32_t>(storage->data.size())});
    put_vint(storage->data, n);
    std::uint32_t prev = 0;
    for (const auto& [doc, tf] : run) {
      put_vint(storage->data, static_cast<std::uint32_t>(doc - prev));
      put_vint(storage->data, tf);
      prev = doc;
    }
  }
  return BlockPostingList(std::move(storage));
}

BlockPostingIterator::BlockPostingIterator() {
  docs_ = inline_docs_.data();
  tfs_ = inline_tfs_.data();
  inline_docs_[0] = TERMINATED;
  inline_tfs_[0] = 0;
}

BlockPostingIterator::BlockPostingIterator(const BlockPostingList& list) : BlockPostingIterator() {
  const auto& storage = list.storage_;
  keep_alive_ = storage;
  skips_ = storage->skips;
  data_ = storage->data;
  doc_count_ = storage->doc_count;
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
    // Only [0, len_] is ever written; copy no indeterminate values.
    std::copy_n(other.inline_docs_.begin(), len_ + 1, inline_docs_.begin());
    std::copy_n(other.inline_tfs_.begin(), len_ + 1, inline_tfs_.begin());
    docs_ = inline_docs_.data();
    tfs_ = inline_tfs_.data();
  }
  // Leave `other` an exhausted cursor over nothing.
  other.skips_ = {};
  other.data_ = {};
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
  if (i >= skips_.size()) {
    set_exhausted();
    return;
  }
  decode_block(i, 0);
}

void BlockPostingIterator::decode_block(std::size_t i, std::uint32_t min_doc) {
  current_block_ = i;
  pos_ = 0;
  len_ = 0;
  docs_ = inline_docs_.data();
  tfs_ = inline_tfs_.data();

  std::size_t n = 0;
  const std::uint32_t offset = skips_[i].offset;
  if (offset <= data_.size()) {
    const std::uint8_t* p = data_.data() + offset;
    const std::uint8_t* const end = data_.data() + data_.size();
    auto count = read_vint(p, end);
    if (count) {
      // Each posting takes at least two bytes, so the room needed never exceeds what the
      // bytes left can hold, whatever the count says.
      const std::size_t cap =
          static_cast<std::size_t>(std::min<std::uint64_t>(*count, (end - p) / 2));
      std::uint32_t* docs = inline_docs_.data();
      std::uint32_t* tfs = inline_tfs_.data();
      if (cap > POSTING_BLOCK_SIZE) [[unlikely]] {
        spill_docs_.resize(cap + 1);
        spill_tfs_.resize(cap + 1);
        docs = spill_docs_.data();
        tfs = spill_tfs_.data();
      }
      std::uint32_t prev = 0;
      for (std::uint64_t k = *count; k > 0; --k) {
        std::uint64_t value;
        std::uint64_t tf;
        if (static_cast<std::size_t>(end - p) >= 2 * MAX_VINT_BYTES) [[likely]] {
          if (((p[0] | p[1]) & 0x80) == 0) [[likely]] {
            // The common posting: doc value and frequency of one byte each, one test.
            value = p[0];
            tf = p[1];
            p += 2;
          } else {
            const bool ok_value = read_vint_unchecked(p, value);
            const bool ok_tf = read_vint_unchecked(p, tf);
            if (!(ok_value && ok_tf)) [[unlikely]] {
              continue;  // the pair is left out
            }
          }
        } else {
          auto v = read_vint(p, end);
          auto f = read_vint(p, end);
          if (!v || !f) {
            if (p == end) break;  // every later read would fail too
            continue;
          }
          value = *v;
          tf = *f;
        }
        const std::uint32_t doc = prev + static_cast<std::uint32_t>(value);
        // Ascending docs only: a damaged block ends at the first doc that would move the
        // cursor backwards or repeat one.
        if (doc < min_doc || doc == TERMINATED) [[unlikely]] {
          break;
        }
        docs[n] = doc;
        tfs[n] = static_cast<std::uint32_t>(tf);
        ++n;
        prev = doc;
        min_doc = doc + 1;
      }
      docs_ = docs;
      tfs_ = tfs;
    }
  }
  docs_[n] = TERMINATED;
  tfs_[n] = 0;
  len_ = n;
}

std::uint32_t BlockPostingIterator::advance_block() {
  if (exhausted_ || len_ == 0 || current_block_ + 1 >= skips_.size()) {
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
  for (std::size_t j = current_block_ + 1; j < skips_.size(); ++j) {
    if (skips_[j].last_doc < target) continue;
    decode_block(j, min_doc);
    if (len_ == 0) break;
    std::size_t p = 0;
    while (docs_[p] < target) ++p;  // stops at the TERMINATED slot at the latest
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

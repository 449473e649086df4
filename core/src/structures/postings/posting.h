#pragma once
// Posting lists: the documents of one term in one field of one segment, with the term's
// frequency in each, compressed in blocks of POSTING_BLOCK_SIZE postings with one skip
// entry per block.
//
// Serialised form (one byte range of a segment's `.post` file), little-endian:
//   offset    size  field
//   0         4     doc_count   number of postings; taken as stored, never checked
//   4         4     n           number of blocks (skip entries)
//   8 + 12i   4     first_doc   of block i
//   12 + 12i  4     last_doc    of block i
//   16 + 12i  4     offset      of block i, relative to the start of the data
//   8 + 12n   4     D           data length
//   12 + 12n  D     data        the blocks back to back
// Bytes after the data are ignored.
//
// Block, at its offset in the data: varint count, then count pairs (varint doc value,
// varint term frequency). The first pair's value is the doc id itself, each later one the
// difference from the previous doc of the block (u32, wrapping). Blocks carry no length.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "structures/postings/terminated.h"
#include "util/index_iterator.h"
#include "util/little_endian.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KV_POSTINGS_SSE2 1
#else
#define KV_POSTINGS_SSE2 0
#endif

namespace kavori {

// Postings per block of every list built here (the last block holds the rest).
inline constexpr std::size_t POSTING_BLOCK_SIZE = 128;
// Slots that a decoded block keeps after its last posting: the TERMINATED slot, and room
// for the seek to compare several docs at once past it.
inline constexpr std::size_t DOC_SLACK = 8;

struct SkipEntry {
  static constexpr std::size_t LEN = 12;  // stored: first_doc, last_doc, offset

  std::uint32_t first_doc = 0;  // doc id of the block's first posting
  std::uint32_t last_doc = 0;   // doc id of its last posting
  std::uint32_t offset = 0;     // where the block starts in the data, in bytes
};

// The skip entries of a list where they are stored (SkipEntry::LEN bytes each, as in the
// serialised form), each field read in place. A view: the list keeps the bytes.
class SkipTable {
 public:
  using Iterator = IndexIterator<SkipTable>;

  SkipTable() = default;
  // `records` holds `size` entries.
  SkipTable(const std::uint8_t* records, std::size_t size) : records_(records), size_(size) {}

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Each requires i < size().
  [[nodiscard]] std::uint32_t first_doc(std::size_t i) const { return field(i, 0); }
  [[nodiscard]] std::uint32_t last_doc(std::size_t i) const { return field(i, 4); }
  [[nodiscard]] std::uint32_t offset(std::size_t i) const { return field(i, 8); }
  [[nodiscard]] SkipEntry operator[](std::size_t i) const {
    return SkipEntry{first_doc(i), last_doc(i), offset(i)};
  }
  [[nodiscard]] Iterator begin() const { return Iterator(this, 0); }
  [[nodiscard]] Iterator end() const { return Iterator(this, size_); }

 private:
  [[nodiscard]] std::uint32_t field(std::size_t i, std::size_t at) const {
    return load_u32_le(records_ + i * SkipEntry::LEN + at);
  }

  const std::uint8_t* records_ = nullptr;
  std::size_t size_ = 0;
};

// How the pairs of a block are decoded. Both ways give the same postings on any bytes:
// Simd takes runs of pairs whose doc value and frequency fit one byte each eight at a time
// (with SSE2, in every x86-64; elsewhere it decodes as Scalar), Scalar one pair at a time.
enum class PairDecoding : std::uint8_t { Scalar, Simd };

// Decodes the pairs of one block, the bytes after its count, as the cursor does: at most
// `count` pairs; a pair that cannot be read is left out; only docs at or above `min_doc`,
// each above the one before, are kept, and decoding stops at the first doc that is not
// (or that would be TERMINATED). `docs` and `tfs` need room for min(count, bytes / 2)
// entries. Returns the number of postings kept.
std::size_t decode_block_pairs(std::span<const std::uint8_t> bytes, std::uint64_t count,
                               std::uint32_t min_doc, std::uint32_t* docs, std::uint32_t* tfs,
                               PairDecoding decoding);

// The position of the first of the ascending docs at or after `from` that is >= target.
// One such doc must exist (the cursor's TERMINATED slot ends every block), and the
// DOC_SLACK - 1 slots after it must be readable; their values do not matter. The same
// position as a scan doc by doc, with no branch per doc.
inline std::size_t first_doc_at_or_above(const std::uint32_t* docs, std::size_t from,
                                         std::uint32_t target);

class BlockPostingIterator;

// An immutable posting list: a view of its serialised form, whose skip entries and data are
// read where they lie, and the owner of those bytes. Copies share the owner; cursors made
// from it keep the owner alive, so a cursor may outlive the list object it came from.
// A list knows the document count of its segment (`num_docs`): a doc at or past it is no
// document of the segment, and a cursor ends the list before it. Lists built without one
// take TERMINATED, which no doc reaches. Thread-safe.
class BlockPostingList {
 public:
  // An empty list: no postings, no blocks.
  BlockPostingList() = default;

  // Decodes the serialised form above in place: the list views `bytes` and keeps `owner`
  // (whatever keeps those bytes, e.g. the buffer they were read into) until the list and
  // every cursor made from it are gone. Fails only for bytes that end early ("failed to
  // fill whole buffer"): no count is trusted, n and D are checked against the bytes.
  [[nodiscard]] static IoResult<BlockPostingList> view(std::span<const std::uint8_t> bytes,
                                                       std::shared_ptr<const void> owner,
                                                       std::uint32_t num_docs = TERMINATED);
  // The same, with the bytes copied into memory the list owns.
  [[nodiscard]] static IoResult<BlockPostingList> deserialize(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t num_docs = TERMINATED);

  // Encodes (doc, term frequency) pairs, normally in increasing doc order, in blocks of
  // POSTING_BLOCK_SIZE. Never fails. The pairs are encoded as given, docs at or past
  // `num_docs` included; the cursor ends the list before them.
  [[nodiscard]] static BlockPostingList from_postings(
      std::span<const std::pair<std::uint32_t, std::uint32_t>> postings,
      std::uint32_t num_docs = TERMINATED);

  // The stored number of postings (the term's document frequency in the segment).
  [[nodiscard]] std::uint32_t doc_count() const { return doc_count_; }
  [[nodiscard]] std::uint32_t doc_freq() const { return doc_count_; }
  [[nodiscard]] SkipTable skips() const { return skips_; }
  [[nodiscard]] std::span<const std::uint8_t> data() const { return data_; }
  [[nodiscard]] std::size_t num_blocks() const { return skips_.size(); }
  // The document count of the list's segment: every doc a cursor yields is below it.
  [[nodiscard]] std::uint32_t num_docs() const { return num_docs_; }

  // A cursor on the first posting (exhausted for a list without blocks).
  [[nodiscard]] BlockPostingIterator iterator() const;

 private:
  friend class BlockPostingIterator;

  std::shared_ptr<const void> owner_;  // keeps the bytes below; null for an empty list
  SkipTable skips_;
  std::span<const std::uint8_t> data_;
  std::uint32_t doc_count_ = 0;
  std::uint32_t num_docs_ = TERMINATED;
};

// The cursor over one posting list: holds the decoded current block and moves forward
// through the postings. Move-only; used by one thread at a time.
//
//   for (uint32_t d = it.doc(); d != TERMINATED; d = it.advance()) use(d, it.term_freq());
//
// Damaged data never makes the cursor move backwards, repeat a doc or loop: a block is
// validated as it is decoded, and decoding stops at the first doc that does not exceed
// the one before it (across blocks too, as far as the cursor goes). A block that decodes
// to no postings ends the iteration, and a doc at or past the list's num_docs ends the
// list before it: its block is cut there and no later block is read (one test per
// decoded block, on its last doc). On sound lists (ascending docs, all below num_docs)
// every doc is seen.
class BlockPostingIterator {
 public:
  // An exhausted cursor over nothing.
  BlockPostingIterator();
  // Starts on the list's first posting; shares the list's bytes.
  explicit BlockPostingIterator(const BlockPostingList& list);

  BlockPostingIterator(BlockPostingIterator&& other) noexcept;
  BlockPostingIterator& operator=(BlockPostingIterator&& other) noexcept;
  BlockPostingIterator(const BlockPostingIterator&) = delete;
  BlockPostingIterator& operator=(const BlockPostingIterator&) = delete;
  ~BlockPostingIterator() = default;

  // The current doc, or TERMINATED.
  [[nodiscard]] std::uint32_t doc() const { return docs_[pos_]; }
  // The current posting's term frequency; 0 when exhausted.
  [[nodiscard]] std::uint32_t term_freq() const { return tfs_[pos_]; }

  // Moves to the next posting and returns its doc, or TERMINATED.
  std::uint32_t advance() {
    if (++pos_ < len_) [[likely]] {
      return docs_[pos_];
    }
    return advance_block();
  }

  // Moves to the first posting whose doc is >= target and returns its doc, or TERMINATED
  // if there is none. Never moves backwards: if doc() >= target already, returns doc().
  // Whole blocks are passed by their skip entries without being decoded.
  std::uint32_t seek(std::uint32_t target) {
    if (target <= docs_[pos_]) return docs_[pos_];  // also when exhausted (TERMINATED)
    // Here pos_ < len_, so the block is not empty.
    if (target <= docs_[len_ - 1]) [[likely]] {
      pos_ = first_doc_at_or_above(docs_, pos_ + 1, target);
      return docs_[pos_];
    }
    return seek_blocks(target);
  }

  // The block view, for walks that read the decoded block themselves; what they may read
  // and where they must leave the cursor is the contract of BlockCursor, below.
  struct BlockView {
    const std::uint32_t* docs;
    const std::uint32_t* term_freqs;
    std::size_t len;
  };
  // Puts the cursor on posting p of the decoded block, p < block().len.
  void move_within_block(std::size_t p) { pos_ = p; }
  // Leaves the decoded block as advance() from its last posting does (it decodes the next
  // block) and returns the new doc, or TERMINATED. The block must not be empty.
  std::uint32_t leave_block() {
    pos_ = len_ - 1;
    return advance();
  }
  [[nodiscard]] BlockView block() const { return {docs_, tfs_, len_}; }

  // Decodes block i into the cursor and puts it on the block's first posting. i at or
  // past the number of blocks (or past the block where the list ended) marks the cursor
  // exhausted and keeps the current block and its number. A block after the current one
  // keeps only docs above the current block's last, as advancing would; the current block
  // decodes as it did; an earlier one (moving back, at the caller's wish) as from the
  // start. Never fails: damaged data gives a shorter block, and a block that decodes to
  // nothing leaves the cursor exhausted.
  void load_block(std::size_t i);

  [[nodiscard]] bool exhausted() const { return exhausted_; }
  [[nodiscard]] std::size_t current_block() const { return current_block_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t num_blocks() const { return skips_.size(); }
  [[nodiscard]] std::uint32_t doc_count() const { return doc_count_; }
  // The decoded current block.
  [[nodiscard]] std::span<const std::uint32_t> block_docs() const { return {docs_, len_}; }
  [[nodiscard]] std::span<const std::uint32_t> block_term_freqs() const { return {tfs_, len_}; }

 private:
  // Decodes block i accepting only docs >= min_doc, each above the one before it, and
  // below num_docs_ (a doc at or past it ends the list after this block).
  void decode_block(std::size_t i, std::uint32_t min_doc);
  // Block i, just decoded, holds a doc at or past num_docs_: the list ends before it.
  [[gnu::noinline, gnu::cold]] void end_list_in_block(std::size_t i);
  [[gnu::noinline]] std::uint32_t advance_block();
  [[gnu::noinline]] std::uint32_t seek_blocks(std::uint32_t target);
  void set_exhausted();
  void point_at_buffers();

  std::shared_ptr<const void> keep_alive_;  // the list's bytes
  SkipTable skips_;
  std::span<const std::uint8_t> data_;
  std::uint32_t doc_count_ = 0;
  std::uint32_t num_docs_ = TERMINATED;
  // Blocks [0, end_block_) can be visited: all of them, until a block holds a doc at or
  // past num_docs_, which ends the list after that block.
  std::size_t end_block_ = 0;
  // The lowest doc the current block was decoded to accept.
  std::uint32_t block_floor_ = 0;

  // The decoded block lives in docs_[0, len_) / tfs_[0, len_); slot len_ always holds
  // (TERMINATED, 0), so doc() and term_freq() need no test, and DOC_SLACK - 1 more slots
  // follow it for the seek's vector loads. pos_ <= len_ at all times between calls;
  // pos_ == len_ means no current posting.
  std::uint32_t* docs_ = nullptr;
  std::uint32_t* tfs_ = nullptr;
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
  std::size_t current_block_ = 0;
  bool exhausted_ = true;

  // Blocks of up to POSTING_BLOCK_SIZE postings decode here; larger (damaged or foreign)
  // blocks spill to the heap.
  std::array<std::uint32_t, POSTING_BLOCK_SIZE + DOC_SLACK> inline_docs_;
  std::array<std::uint32_t, POSTING_BLOCK_SIZE + DOC_SLACK> inline_tfs_;
  std::vector<std::uint32_t> spill_docs_;
  std::vector<std::uint32_t> spill_tfs_;
};

// The block view of a cursor: how a walk that reads the cursor's decoded block itself, and
// not through doc(), advance() and seek(), may use it. Its requirements:
//   - What it may read, and until when: block() gives docs[0, len), strictly ascending, with
//     their term frequencies, then docs[len] == TERMINATED with term frequency 0, then
//     DOC_SLACK - 1 more readable slots whose values do not matter. position() is the current
//     posting (len when there is none). The view stays valid until the cursor leaves the
//     block: an advance() past its last posting, a seek() beyond it, leave_block() or
//     load_block().
//   - Where it must leave the cursor: where the cursor calls that the walk stands for would
//     have left it. On a posting p of the block (p < len) that those calls would stand on:
//     move_within_block(p), never below the posting the walk started from. Past the block's
//     last posting, as advance() from there would go: leave_block(), which is that call.
//   - Every move out of a block is the cursor's own call (advance, seek, leave_block), so
//     that its checks on damaged data run as they would: a walk never decodes, and never
//     goes past the block by itself.
// On these terms a walk gives the same postings, and leaves the cursor in the same state,
// as the calls it stands for, on any data.
template <typename C>
concept BlockCursor = requires(C& cursor, const C& view, std::size_t p) {
  { view.block() } -> std::same_as<typename C::BlockView>;
  { view.position() } -> std::convertible_to<std::size_t>;
  cursor.move_within_block(p);
  { cursor.leave_block() } -> std::convertible_to<std::uint32_t>;
};
static_assert(BlockCursor<BlockPostingIterator>);

inline std::size_t first_doc_at_or_above(const std::uint32_t* docs, std::size_t from,
                                         std::uint32_t target) {
#if KV_POSTINGS_SSE2
  // Four docs per step, compared as signed after flipping the top bit (SSE2 compares signed
  // only); the first doc not below the target is the lowest clear bit of the mask.
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i bar = _mm_set1_epi32(static_cast<int>(target ^ 0x80000000u));
  for (std::size_t i = from;; i += 4) {
    const __m128i four =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(docs + i)), flip);
    const unsigned below =
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(bar, four))));
    if (below != 0xF) return i + static_cast<std::size_t>(std::countr_one(below));
  }
#else
  std::size_t i = from;
  while (docs[i] < target) ++i;
  return i;
#endif
}

inline BlockPostingIterator BlockPostingList::iterator() const {
  return BlockPostingIterator(*this);
}

}  // namespace kavori

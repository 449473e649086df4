#include "query/term_eval/should_windows.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace kavori::term_eval {
namespace {

constexpr std::uint8_t MARKED = 1;

// The marks of 64 documents from `marks` as bits, document i of them bit i; the marks are
// cleared. Eight at a time: the product gathers the low bits of eight bytes (byte k at bit
// 56 + k; no two partial products meet, so nothing carries).
inline std::uint64_t take_marks(std::uint8_t* marks) {
  std::uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) {
    std::uint64_t eight;
    std::memcpy(&eight, marks + 8 * k, sizeof eight);
    if constexpr (std::endian::native == std::endian::big) eight = std::byteswap(eight);
    bits |= ((eight * 0x0102040810204080u) >> 56) << (8 * k);
  }
  std::memset(marks, 0, 64);
  return bits;
}

}  // namespace

ShouldWindows::ShouldWindows(Clauses& should, TopKCollector& collector)
    : should_(should), collector_(collector), bar_(should.size(), collector) {}

// Each of the clause's postings below `end` adds its score to acc_[doc - base] and marks
// the doc. The postings are read from the decoded blocks, and the cursor is moved as its
// advance() calls would move it: within a block, then advance() at the block's end, which
// decodes the next one.
inline void ShouldWindows::add_clause(TermClause& clause, std::uint32_t base, std::uint32_t end) {
  BlockPostingIterator& p = clause.postings;
  const Bm25Weight& weight = clause.weight;
  ClauseScoreSum* const acc = acc_.data();
  std::uint8_t* const marks = marks_.data();
  while (p.doc() < end) {
    // Here the cursor stands on a posting of a non-empty block.
    const BlockPostingIterator::BlockView block = p.block();
    const std::size_t from = p.position();
    // The block's TERMINATED slot ends the search, so `to` <= block.len.
    const std::size_t to =
        block.docs[block.len - 1] < end ? block.len : first_doc_at_or_above(block.docs, from, end);
    for (std::size_t k = from; k < to; ++k) {
      const std::uint32_t i = block.docs[k] - base;
      acc[i].add(weight.score(block.term_freqs[k]));
      marks[i] = MARKED;
    }
    if (to < block.len) {
      p.move_within_block(to);
      return;
    }
    p.leave_block();
  }
}

inline void ShouldWindows::offer_matches(std::uint32_t base) {
  for (std::uint32_t w = 0; w < WINDOW; w += 64) {
    for (std::uint64_t m = take_marks(marks_.data() + w); m != 0; m &= m - 1) {
      const std::uint32_t i = w + static_cast<std::uint32_t>(std::countr_zero(m));
      const float score = acc_[i].take();
      if (bar_.may_admit(score)) [[unlikely]] {
        collector_.collect(base + i, score);
        bar_.refresh(collector_);
      }
    }
  }
}

bool ShouldWindows::run(std::optional<double> lowest_bound, std::uint64_t& windows) {
  for (;;) {
    std::uint32_t lo = TERMINATED;
    for (const auto& s : should_) lo = std::min(lo, s.postings.doc());
    if (lo == TERMINATED) return false;
    const std::uint32_t base = lo & ~(WINDOW - 1);
    // Real docs lie below TERMINATED, so the last window ends there.
    const std::uint32_t end = base > TERMINATED - WINDOW ? TERMINATED : base + WINDOW;
    for (auto& s : should_) add_clause(s, base, end);
    offer_matches(base);
    ++windows;
    // The bar's snapshot is the collector's admission: it is taken after every hit offered.
    if (lowest_bound && !bar_.would_enter(*lowest_bound)) return true;
  }
}

}  // namespace kavori::term_eval

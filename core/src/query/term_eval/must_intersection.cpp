#include "query/term_eval/must_intersection.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "query/term_eval/block_kernels.h"
#include "query/term_eval/must_not_exclusion.h"

namespace kavori::term_eval {
namespace {

// Two must lists are merged block against block only while neither has more than this many
// times the blocks of the other (see collect_must).
constexpr std::size_t MERGE_DENSITY_RATIO = 4;

// The same steps as next_must_match after a match or a rejection at `previous`, on which
// every must cursor stands: they all advance, and the first one's new doc, above
// `previous`, is the candidate on which it already stands, so the pass starts with the
// second.
template <std::size_t N>
[[gnu::always_inline]] inline std::uint32_t next_must_match_after(Clauses& must_list,
                                                                  Clauses& must_not,
                                                                  std::uint32_t previous) {
  const MustClauses<N> must(must_list);
  for (;;) {
    std::uint32_t c = must[0].postings.advance();
    for (std::size_t i = 1; i < must.size(); ++i) must[i].postings.advance();
    if (c == TERMINATED) return TERMINATED;
    if (c <= previous) [[unlikely]] {  // never from these cursors; the general steps
      return next_must_match(must_list, must_not, previous + 1);
    }
    c = leapfrog(must, c, 1, 1);
    if (c == TERMINATED || !excluded(must_not, c)) return c;
    previous = c;
  }
}

// The two-must merge: the steps of next_must_match_after<2> from the first match. While
// the next postings of both cursors lie in their decoded blocks, a merge of the blocks' doc
// arrays (merge_run) finds the matches, which are then offered in order with the must
// scores from the blocks. Over ascending arrays the leapfrog's seeks land on the same
// postings, and when a block holds no further match, the cursor whose block ends lower is
// the first the leapfrog seeks past its block, to the other's first doc above that end
// (from anywhere in its block: a seek past the block does not depend on where in it the
// cursor stands); so every cursor sees the same calls that leave a block, and the merge
// goes on from the same place. The must-not and should cursors are sought at the same
// matches, in the same order.
void collect_two_must(Clauses& must_list, Clauses& must_not, std::uint32_t first,
                      MustMatchOffer& offer) {
  const MustClauses<2> must(must_list);
  BlockPostingIterator& a = must[0].postings;
  BlockPostingIterator& b = must[1].postings;
  const Bm25Weight& wa = must[0].weight;
  const Bm25Weight& wb = must[1].weight;
  std::array<std::uint32_t, MERGE_RUN> at_a;
  std::array<std::uint32_t, MERGE_RUN> at_b;
  const bool any_must_not = !must_not.empty();
  offer(first, must_score(must));
  for (;;) {
    // Both cursors stand on a match or a rejected candidate.
    std::uint32_t c;
    const BlockPostingIterator::BlockView ba = a.block();
    const BlockPostingIterator::BlockView bb = b.block();
    std::size_t i = a.position() + 1;
    std::size_t j = b.position() + 1;
    if (i < ba.len && j < bb.len) [[likely]] {
      bool last_match = false;
      do {
        const std::size_t k =
            merge_run(ba.docs, bb.docs, i, j, ba.len, bb.len, at_a.data(), at_b.data(), last_match);
        for (std::size_t m = 0; m < k; ++m) {
          const std::uint32_t d = ba.docs[at_a[m]];
          if (any_must_not && excluded(must_not, d)) continue;
          ClauseScoreSum total;
          total.add(wa.score(ba.term_freqs[at_a[m]]));
          total.add(wb.score(bb.term_freqs[at_b[m]]));
          offer(d, total);
        }
      } while (i < ba.len && j < bb.len);
      if (last_match) {  // both stand on it; the next step leaves a block
        a.move_within_block(i - 1);
        b.move_within_block(j - 1);
        continue;
      }
      if (i == ba.len) {  // every doc of a's block is below bb.docs[j]
        a.move_within_block(ba.len - 1);
        b.move_within_block(j);
        c = leapfrog(must, bb.docs[j], 0, 1);
      } else {
        a.move_within_block(i);
        b.move_within_block(bb.len - 1);
        c = leapfrog(must, ba.docs[i], 1, 1);
      }
    } else {
      const std::uint32_t previous = a.doc();
      c = a.advance();
      b.advance();
      if (c == TERMINATED) return;
      if (c <= previous) [[unlikely]] {  // never from these cursors; the general steps
        c = next_must_match(must_list, must_not, previous + 1);
        if (c == TERMINATED) return;
        offer(c, must_score(must));
        continue;
      }
      c = leapfrog(must, c, 1, 1);
    }
    if (c == TERMINATED) return;
    if (excluded(must_not, c)) continue;
    offer(c, must_score(must));
  }
}

template <std::size_t N>
void collect_must_n(Clauses& must_list, Clauses& must_not, std::uint32_t first,
                    MustMatchOffer& offer) {
  const MustClauses<N> must(must_list);
  if constexpr (N == 2) {
    // The merge steps through every posting of both blocks. Where one list has far fewer
    // blocks than the other, the leapfrog's seeks pass over most of the denser list (whole
    // blocks through their skip entries) and cost less. Both give the same matches.
    const std::size_t fewer =
        std::min(must[0].postings.num_blocks(), must[1].postings.num_blocks());
    const std::size_t more = std::max(must[0].postings.num_blocks(), must[1].postings.num_blocks());
    if (more <= MERGE_DENSITY_RATIO * fewer) {
      return collect_two_must(must_list, must_not, first, offer);
    }
  } else if (N == 1 && must_not.size() == 1) {
    return collect_must_but_not(must_list, must_not, first, offer);
  }
  for (std::uint32_t c = first; c != TERMINATED;) {
    // Every must cursor stands on c (the leapfrog's result).
    offer(c, must_score(must));
    c = next_must_match_after<N>(must_list, must_not, c);
  }
}

}  // namespace

// BooleanScorer::find_next_match's steps over the must cursors (the one template both
// run), so the cursors see the same calls.
std::uint32_t next_must_match(Clauses& must, Clauses& must_not, std::uint32_t from) {
  return kavori::next_must_match(MustClauses<0>(must), from,
                                 [&](std::uint32_t c) { return excluded(must_not, c); });
}

MustMatchOffer::MustMatchOffer(Clauses& must, Clauses& should, bool pruning,
                               TopKCollector& collector)
    : should_(should),
      collector_(collector),
      // The must part of a score is computed exactly; its clauses need only give
      // non-negative, finite scores for the bound of the sum to hold.
      prune_(pruning && !should.empty() && all_bounded(must) && clause_bounds(should, bounds_)),
      should_bound_(std::accumulate(bounds_.begin(), bounds_.end(), 0.0)),
      bar_(should.size()),
      gate_(collector.admission()),
      any_should_(!should.empty()) {
  bar_.update(collector);
}

void collect_must(Clauses& must, Clauses& should, Clauses& must_not, bool pruning,
                  std::uint32_t first, TopKCollector& collector) {
  MustMatchOffer offer(must, should, pruning, collector);
  if (must.size() == 1) {
    collect_must_n<1>(must, must_not, first, offer);
  } else if (must.size() == 2) {
    collect_must_n<2>(must, must_not, first, offer);
  } else {
    collect_must_n<0>(must, must_not, first, offer);
  }
}

}  // namespace kavori::term_eval

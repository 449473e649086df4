// The two-must merge: the steps of advance_must<2> from the first match. While the next
// postings of both cursors lie in their decoded blocks, a merge of the blocks' doc arrays
// (merge_run) finds the matches, which are then offered in order with the must scores from
// the blocks. Over ascending arrays the leapfrog's seeks land on the same postings, and when
// a block holds no further match, the cursor whose block ends lower is the first the
// leapfrog seeks past its block, to the other's first doc above that end (from anywhere in
// its block: a seek past the block does not depend on where in it the cursor stands); so
// every cursor sees the same calls that leave a block, and the merge goes on from the same
// place. The must-not and should cursors are sought at the same matches, in the same order.
// Both blocks are read, and both cursors left, on the terms of BlockCursor (posting.h).

#include "query/term_eval/must_intersection.h"

#include <algorithm>
#include <array>
#include <optional>

#include "query/term_eval/block_kernels.h"

namespace kavori::term_eval {
namespace {

// Two must lists are merged block against block only while neither has more than this many
// times the blocks of the other (see two_must_merge_suits).
constexpr std::size_t MERGE_DENSITY_RATIO = 4;

class TwoMustMerge {
 public:
  TwoMustMerge(Clauses& must, Clauses& must_not) : must_(must), must_not_(must_not) {}

  // While the next postings of both cursors lie in their decoded blocks, merges them and
  // offers the matches: OfferedFromBlocks when the merge ended on a match (both cursors on
  // it), else the leapfrog from where it stopped, judged. Nothing, moving nothing, when
  // they do not.
  std::optional<MustStep> step(MustMatchOffer& offer) {
    // Both cursors stand on a match or a rejected candidate.
    std::size_t i = a().position() + 1;
    std::size_t j = b().position() + 1;
    if (!(i < a().block().len && j < b().block().len)) [[unlikely]]
      return std::nullopt;
    if (merge_blocks(i, j, offer)) return MustStep::offered_from_blocks();
    return MustStep::judge(leapfrog_out_of_block(i, j), must_not_);
  }

  [[nodiscard]] const ClauseCursors<2>& must() const { return must_; }
  [[nodiscard]] const AnyClauses& must_not() const { return must_not_; }

 private:
  BlockPostingIterator& a() const { return must_[0].postings; }
  BlockPostingIterator& b() const { return must_[1].postings; }

  // Merging the blocks from positions i and j (both inside them) until one is passed,
  // offering the matches that no must-not cursor holds. True when the merge ended on a
  // match: both cursors are put on it, and the next step leaves a block. Otherwise i and j
  // are where the merge stopped, one of them at its block's end.
  bool merge_blocks(std::size_t& i, std::size_t& j, MustMatchOffer& offer) {
    const BlockPostingIterator::BlockView ba = a().block();
    const BlockPostingIterator::BlockView bb = b().block();
    const Bm25Weight& wa = must_[0].weight;
    const Bm25Weight& wb = must_[1].weight;
    const bool any_must_not = must_not_.size() != 0;
    bool last_match = false;
    do {
      const std::size_t k =
          merge_run(ba.docs, bb.docs, i, j, ba.len, bb.len, at_a_.data(), at_b_.data(), last_match);
      for (std::size_t m = 0; m < k; ++m) {
        const std::uint32_t d = ba.docs[at_a_[m]];
        if (any_must_not && any_holds(must_not_, d)) continue;
        ClauseScoreSum total;
        total.add(wa.score(ba.term_freqs[at_a_[m]]));
        total.add(wb.score(bb.term_freqs[at_b_[m]]));
        offer(d, total);
      }
    } while (i < ba.len && j < bb.len);
    if (!last_match) return false;
    a().move_within_block(i - 1);
    b().move_within_block(j - 1);
    return true;
  }

  // After a merge that passed a block without ending on a match: the cursor whose block was
  // passed stands on its last doc, below the other's doc, so the leapfrog seeks it first,
  // past its block, to the other's doc, on which the other stands (agreed). Returns the
  // leapfrog's result.
  std::uint32_t leapfrog_out_of_block(std::size_t i, std::size_t j) {
    const BlockPostingIterator::BlockView ba = a().block();
    const BlockPostingIterator::BlockView bb = b().block();
    if (i == ba.len) {  // every doc of a's block is below bb.docs[j]
      a().move_within_block(ba.len - 1);
      b().move_within_block(j);
      return leapfrog(must_, bb.docs[j], 0, 1);
    }
    a().move_within_block(i);
    b().move_within_block(bb.len - 1);
    return leapfrog(must_, ba.docs[i], 1, 1);
  }

  const ClauseCursors<2> must_;
  const AnyClauses must_not_;
  std::array<std::uint32_t, MERGE_RUN> at_a_;
  std::array<std::uint32_t, MERGE_RUN> at_b_;
};

}  // namespace

bool two_must_merge_suits(const Clauses& must) {
  const std::size_t fewer = std::min(must[0].postings.num_blocks(), must[1].postings.num_blocks());
  const std::size_t more = std::max(must[0].postings.num_blocks(), must[1].postings.num_blocks());
  return more <= MERGE_DENSITY_RATIO * fewer;
}

std::uint64_t collect_two_must(Clauses& must, Clauses& must_not, std::uint32_t first,
                               MustMatchOffer& offer) {
  TwoMustMerge merge(must, must_not);
  return walk_must(merge.must(), merge.must_not(), offer, first, merge);
}

}  // namespace kavori::term_eval

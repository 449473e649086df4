// The walk of one must cursor against one must-not cursor, block by block.
//
// Why it finds the matches of next_must_match_after<1> with the same cursor calls: while
// the must cursor's next doc lies in its block and at or below the end of the must-not
// cursor's block, both blocks' doc arrays are walked as the must-not cursor's in-block
// seeks to each must doc would move it (exclusion_run, whose argument is in
// block_kernels.h), and the docs kept are offered in order with their scores from the
// block; both cursors are then put where those seeks and advances would leave them. A must
// doc above the must-not block, and each step that leaves the must block, take the cursor
// calls as they are.

#include "query/term_eval/must_not_exclusion.h"

#include <array>
#include <cstddef>

#include "query/term_eval/block_kernels.h"
#include "query/term_eval/must_intersection.h"

namespace kavori::term_eval {

namespace {

class MustButNotWalk {
 public:
  MustButNotWalk(Clauses& must, Clauses& must_not, MustMatchOffer& offer)
      : must_list_(must), must_(must), must_not_(must_not), offer_(offer) {}

  // Offers `first`, on which the must cursor stands, and every match after it.
  void run(std::uint32_t first) {
    offer_(first, must_score(must_));
    for (;;) {
      // The must cursor stands on a match or a rejected candidate.
      if (walk_blocks()) continue;
      const MustStep step = advance_must(must_, must_list_, must_not_, a().doc());
      if (step.kind == MustStep::Kind::End) return;
      if (step.kind == MustStep::Kind::Match) offer_(step.doc, must_score(must_));
    }
  }

 private:
  BlockPostingIterator& a() const { return must_[0].postings; }
  BlockPostingIterator& x() const { return must_not_[0].postings; }

  // Walks the blocks while the must cursor's next doc lies in its block and at or below
  // the end of the must-not cursor's block, offering the docs kept; false, moving nothing,
  // when it does not.
  bool walk_blocks() {
    const BlockPostingIterator::BlockView ba = a().block();
    const BlockPostingIterator::BlockView bx = x().block();
    std::size_t i = a().position() + 1;
    std::size_t q = x().position();
    if (!(i < ba.len && q < bx.len && ba.docs[i] <= bx.docs[bx.len - 1])) [[unlikely]] {
      return false;
    }
    const Bm25Weight& wa = must_[0].weight;
    do {
      const std::size_t k = exclusion_run(ba.docs, bx.docs, i, q, ba.len, bx.len, kept_.data());
      for (std::size_t m = 0; m < k; ++m) {
        ClauseScoreSum total;
        total.add(wa.score(ba.term_freqs[kept_[m]]));
        offer_(ba.docs[kept_[m]], total);
      }
    } while (i < ba.len && q < bx.len);
    // The must cursor on the last doc walked; the must-not cursor where the seek to it
    // left it, or on its last doc when every one of them is below that.
    a().move_within_block(i - 1);
    x().move_within_block(q < bx.len ? q : bx.len - 1);
    return true;
  }

  Clauses& must_list_;
  const MustClauses<1> must_;
  Clauses& must_not_;
  MustMatchOffer& offer_;
  std::array<std::uint32_t, MERGE_RUN> kept_;
};

}  // namespace

void collect_must_but_not(Clauses& must, Clauses& must_not, std::uint32_t first,
                          MustMatchOffer& offer) {
  MustButNotWalk(must, must_not, offer).run(first);
}

}  // namespace kavori::term_eval

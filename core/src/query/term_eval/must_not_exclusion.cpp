// The walk of one must cursor against one must-not cursor, block by block.
//
// Why it finds the matches of advance_must's steps with the same cursor calls: while the
// must cursor's next doc lies in its block and at or below the end of the must-not cursor's
// block, both blocks' doc arrays are walked as the must-not cursor's in-block seeks to each
// must doc would move it (exclusion_run, whose argument is in block_kernels.h), and the docs
// kept are offered in order with their scores from the block; both cursors are then put
// where those seeks and advances would leave them. A must doc above the must-not block, and
// each step that leaves the must block, take the cursor calls as they are. Both blocks are
// read, and both cursors left, on the terms of BlockCursor (posting.h).

#include "query/term_eval/must_not_exclusion.h"

#include <array>
#include <cstddef>
#include <optional>

#include "query/term_eval/block_kernels.h"

namespace kavori::term_eval {
namespace {

class MustButNotWalk {
 public:
  MustButNotWalk(Clauses& must, Clauses& must_not)
      : a_(must[0].postings), x_(must_not[0].postings), weight_(must[0].weight) {}

  // While the must cursor's next doc lies in its block and at or below the end of the
  // must-not cursor's block, walks both blocks and offers the docs kept (returns
  // OfferedFromBlocks); otherwise nothing, moving nothing.
  [[gnu::always_inline]] std::optional<MustStep> step(MustMatchOffer& offer) {
    // The must cursor stands on a match or a rejected candidate.
    const BlockPostingIterator::BlockView ba = a_.block();
    const BlockPostingIterator::BlockView bx = x_.block();
    std::size_t i = a_.position() + 1;
    std::size_t q = x_.position();
    if (!(i < ba.len && q < bx.len && ba.docs[i] <= bx.docs[bx.len - 1])) [[unlikely]] {
      return std::nullopt;
    }
    std::array<std::uint32_t, MERGE_RUN> kept;
    do {
      const std::size_t k = exclusion_run(ba.docs, bx.docs, i, q, ba.len, bx.len, kept.data());
      for (std::size_t m = 0; m < k; ++m) {
        ClauseScoreSum total;
        total.add(weight_.score(ba.term_freqs[kept[m]]));
        offer(ba.docs[kept[m]], total);
      }
    } while (i < ba.len && q < bx.len);
    // The must cursor on the last doc walked; the must-not cursor where the seek to it left
    // it, or on its last doc when every one of them is below that.
    a_.move_within_block(i - 1);
    x_.move_within_block(q < bx.len ? q : bx.len - 1);
    return MustStep::offered_from_blocks();
  }

 private:
  BlockPostingIterator& a_;
  BlockPostingIterator& x_;
  const Bm25Weight& weight_;
};

}  // namespace

std::uint64_t collect_must_but_not(Clauses& must, Clauses& must_not, std::uint32_t first,
                                   MustMatchOffer& offer) {
  MustButNotWalk walk(must, must_not);
  return walk_must(ClauseCursors<1>(must), AnyClauses(must_not), offer, first, walk);
}

}  // namespace kavori::term_eval

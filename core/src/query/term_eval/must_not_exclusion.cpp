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

namespace kavori::term_eval {

void collect_must_but_not(Clauses& must, Clauses& must_not, std::uint32_t first,
                          MustMatchOffer& offer) {
  const MustClauses<1> one(must);
  BlockPostingIterator& a = must[0].postings;
  BlockPostingIterator& x = must_not[0].postings;
  const Bm25Weight& wa = must[0].weight;
  std::array<std::uint32_t, MERGE_RUN> kept;
  offer(first, must_score(one));
  for (;;) {
    // The must cursor stands on a match or a rejected candidate.
    const BlockPostingIterator::BlockView ba = a.block();
    const BlockPostingIterator::BlockView bx = x.block();
    std::size_t i = a.position() + 1;
    std::size_t q = x.position();
    if (i < ba.len && q < bx.len && ba.docs[i] <= bx.docs[bx.len - 1]) [[likely]] {
      do {
        const std::size_t k = exclusion_run(ba.docs, bx.docs, i, q, ba.len, bx.len, kept.data());
        for (std::size_t m = 0; m < k; ++m) {
          ClauseScoreSum total;
          total.add(wa.score(ba.term_freqs[kept[m]]));
          offer(ba.docs[kept[m]], total);
        }
      } while (i < ba.len && q < bx.len);
      // The must cursor on the last doc walked; the must-not cursor where the seek to it
      // left it, or on its last doc when every one of them is below that.
      a.move_within_block(i - 1);
      x.move_within_block(q < bx.len ? q : bx.len - 1);
      continue;
    }
    const std::uint32_t previous = a.doc();
    std::uint32_t c = a.advance();
    if (c == TERMINATED) return;
    if (c <= previous) [[unlikely]] {  // never from this cursor; the general steps
      c = next_must_match(must, must_not, previous + 1);
      if (c == TERMINATED) return;
      offer(c, must_score(one));
      continue;
    }
    if (excluded(must_not, c)) continue;
    offer(c, must_score(one));
  }
}

}  // namespace kavori::term_eval

#pragma once
// The must-not clauses of a boolean query of terms: the exclusion of a candidate, and the
// walk of one must clause against one must-not clause through their decoded blocks.

#include <cstdint>
#include <optional>

#include "query/term_eval/clauses.h"

namespace kavori::term_eval {

// True when a must-not cursor holds the candidate: each is sought to it in order, up to
// the first that does, as BooleanScorer excludes candidates.
[[gnu::always_inline]] inline bool excluded(Clauses& must_not, std::uint32_t candidate) {
  // None and one must-not clause are the common cases: no call, or its seek inline.
  if (must_not.empty()) return false;
  if (must_not.size() == 1) return must_not[0].postings.seek(candidate) == candidate;
  return any_holds(must_not, candidate);
}

class MustMatchOffer;
struct MustStep;

// The walk of one must cursor against one must-not cursor through their decoded blocks: the
// block step of walk_must (must_intersection.h).
class MustButNotWalk {
 public:
  MustButNotWalk(Clauses& must, Clauses& must_not)
      : a_(must[0].postings), x_(must_not[0].postings), weight_(must[0].weight) {}

  // While the must cursor's next doc lies in its block and at or below the end of the
  // must-not cursor's block, walks both blocks and offers the docs kept (returns Walked);
  // otherwise nothing, moving nothing.
  std::optional<MustStep> step(MustMatchOffer& offer);

 private:
  BlockPostingIterator& a_;
  BlockPostingIterator& x_;
  const Bm25Weight& weight_;
};

// walk_must over one must clause with the walk above as its block step: offers `first`, on
// which the must cursor stands, and every match after it. Its loop is made here, so that
// the walk's step inlines into it.
void collect_must_but_not(Clauses& must, Clauses& must_not, std::uint32_t first,
                          MustMatchOffer& offer);

}  // namespace kavori::term_eval

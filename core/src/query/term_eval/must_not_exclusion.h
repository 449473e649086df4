#pragma once
// The must-not clauses of a boolean query of terms: the exclusion of a candidate, and the
// walk of one must clause against one must-not clause through their decoded blocks.

#include <cstdint>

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

// The matches of one must clause that one must-not clause lacks, offered from `first` (on
// which the must cursor stands), as the steps of next_must_match_after<1> find them.
void collect_must_but_not(Clauses& must, Clauses& must_not, std::uint32_t first,
                          MustMatchOffer& offer);

}  // namespace kavori::term_eval

#pragma once
// The clauses of a boolean query of terms as the term evaluation holds them (each one's
// cursor and BM25 weight by value), and the cursor steps that its algorithms share.

#include <cstdint>
#include <vector>

#include "query/term_scorer.h"

namespace kavori::term_eval {

using Clauses = std::vector<TermClause>;

// True when a clause holds `doc`: each is sought to it in order, up to the first that does
// (BooleanScorer's exclusion by must-not clauses).
inline bool any_holds(Clauses& clauses, std::uint32_t doc) {
  for (auto& c : clauses) {
    if (c.postings.seek(doc) == doc) return true;
  }
  return false;
}

// Seeks every cursor below `doc` to it.
inline void bring_up(Clauses& clauses, std::uint32_t doc) {
  for (auto& c : clauses) {
    if (c.postings.doc() < doc) c.postings.seek(doc);
  }
}

}  // namespace kavori::term_eval

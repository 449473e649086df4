#pragma once
// The two-must merge: two must clauses walked block against block through their decoded
// doc arrays, as the step of the must loop (must_loop.h) while the next postings of both
// lie in their blocks. The argument that it lands every cursor where the loop's cursor
// calls would is at the head of must_intersection.cpp.

#include <cstdint>

#include "query/term_eval/clauses.h"
#include "query/term_eval/must_loop.h"

namespace kavori::term_eval {

// True when the merge suits two must clauses: it steps through every posting of both
// blocks, so it pays only while neither list has far more blocks than the other; otherwise
// the leapfrog's seeks pass over most of the denser list (whole blocks through their skip
// entries) and cost less. Both give the same matches.
[[nodiscard]] bool two_must_merge_suits(const Clauses& must);

// The must loop over the two must clauses with the merge as its block step: offers `first`,
// on which both must cursors stand, and every match after it. Returns the number of steps
// the merge took.
std::uint64_t collect_two_must(Clauses& must, Clauses& must_not, std::uint32_t first,
                               MustMatchOffer& offer);

}  // namespace kavori::term_eval

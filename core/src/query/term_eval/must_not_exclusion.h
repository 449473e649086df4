#pragma once
// The walk of one must clause against one must-not clause through their decoded blocks, as
// the step of the must loop (must_loop.h). The argument that it lands both cursors where
// the loop's cursor calls would is at the head of must_not_exclusion.cpp.

#include <cstdint>

#include "query/term_eval/clauses.h"
#include "query/term_eval/must_loop.h"

namespace kavori::term_eval {

// The must loop over one must clause with the walk as its block step: offers `first`, on
// which the must cursor stands, and every match after it. Returns the number of steps the
// walk took.
std::uint64_t collect_must_but_not(Clauses& must, Clauses& must_not, std::uint32_t first,
                                   MustMatchOffer& offer);

}  // namespace kavori::term_eval

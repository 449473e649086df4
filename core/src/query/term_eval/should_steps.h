#pragma once
// The should clauses beside must-not clauses, document at a time: BooleanScorer's own steps
// (query/match_steps.h) over the postings cursors, until pruning can start.
//
// Why it gives BooleanScorer's matches and score bits: each match is found, scored and left
// by the very templates that BooleanScorer runs over its children (next_match,
// match_score, advance_match), so the cursors see the same calls. Exclusion decides how the
// should cursors move past a rejected document, which is why this loop does not read blocks
// as the windows do.

#include <cstdint>
#include <optional>

#include "query/collector.h"
#include "query/term_eval/clauses.h"

namespace kavori::term_eval {

// Offers `first`, the current match, and every match after it. Given the lowest clause
// bound, it stops once that clause alone can no longer lift a document above the
// collector's admission bar (returns true), with the cursors at or above the next match,
// so that MaxScore can take over; otherwise it runs until the matches end (returns false).
// `matches` counts the matches offered.
bool collect_should_steps(Clauses& should, Clauses& must_not, std::uint32_t first,
                          std::optional<double> lowest_bound, TopKCollector& collector,
                          std::uint64_t& matches);

}  // namespace kavori::term_eval

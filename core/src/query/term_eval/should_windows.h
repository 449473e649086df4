#pragma once
// The exhaustive evaluation of should clauses without must-not clauses, a window of
// documents at a time.
//
// Why it gives BooleanScorer's matches and score bits: in each window, clause after clause,
// every posting inside the window adds its score to the document's accumulator (0 at the
// start of every window), so each document adds its clauses' scores to 0 in clause order,
// as BooleanScorer::score does; the window's matches are then offered in document order,
// which is the order in which BooleanScorer reaches them. The should cursors are only
// advanced, as BooleanScorer advances them without must clauses (their blocks are read
// directly, and each cursor is moved as its advance() calls would move it, on the terms of
// BlockCursor, posting.h).

#include <array>
#include <cstdint>
#include <optional>

#include "query/collector.h"
#include "query/score_sum.h"
#include "query/term_eval/clauses.h"
#include "query/term_eval/entry_bar.h"

namespace kavori::term_eval {

class ShouldWindows {
 public:
  // Documents per window: the accumulators (8 KiB) and the match marks stay in the
  // first-level cache. A power of two.
  static constexpr std::uint32_t WINDOW = 2048;

  ShouldWindows(Clauses& should, TopKCollector& collector);

  // Runs the windows until every should cursor has run out (returns false). Given the
  // lowest clause bound, it stops after the window at whose end that clause alone can no
  // longer lift a document above the collector's admission bar (returns true), so that
  // MaxScore can take over. `windows` counts the windows run.
  bool run(std::optional<double> lowest_bound, std::uint64_t& windows);

 private:
  // One clause's part of the window [base, end), base <= the clause's doc.
  void add_clause(TermClause& clause, std::uint32_t base, std::uint32_t end);
  // Offers the window's matches in document order, each accumulator back to 0 once read.
  void offer_matches(std::uint32_t base);

  Clauses& should_;
  TopKCollector& collector_;
  alignas(64) std::array<ClauseScoreSum, WINDOW> acc_{};
  // One byte per document, MARKED or 0, stored without reading (a bit set would make every
  // posting wait for the one before it in the same word).
  alignas(64) std::array<std::uint8_t, WINDOW> marks_{};
  EntryBar bar_;
};

}  // namespace kavori::term_eval

#pragma once
// MaxScore over the should clauses of a boolean query of terms (Turtle and Flood).
//
// Why it loses no hit: the clauses are taken in increasing order of their bounds, and the
// first `essential` of them together cannot lift a document into the collector (EntryBar,
// with its margin for the rounding of the f32 sum). A document that none of the others
// (the essential clauses) holds therefore cannot enter, so documents are drawn from the
// essential clauses alone; the first `essential` are only probed at those documents, the
// highest bound first, while the score so far plus the bounds of the clauses not yet probed
// can still enter. A document passed over is one the collector would have dropped, and a
// document scored adds every clause that holds it in clause order, from 0, as the
// exhaustive evaluation does, so the hits and their score bits are the same. The admission bar
// only rises, so `essential` only grows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/collector.h"
#include "query/term_eval/clauses.h"
#include "query/term_eval/entry_bar.h"

namespace kavori::term_eval {

class MaxScore {
 public:
  // Setup: the order, the running sums of the bounds in it, and the first essential clause
  // for the collector as it stands. `bounds` holds each should clause's bound, as
  // clause_bounds gave it; a clause whose cursor has run out since adds nothing, and counts
  // with bound 0.
  MaxScore(Clauses& should, Clauses& must_not, const std::vector<double>& bounds,
           TopKCollector& collector);

  // Offers every document that can enter the collector and no must-not cursor holds, each
  // with its score; the should cursors stand past the last document afterwards. Returns
  // the number of documents drawn from the essential clauses.
  std::uint64_t run();

 private:
  // The lowest doc of the essential clauses, or TERMINATED. With one essential clause and
  // others probed, its docs whose score alone plus the others' bounds cannot enter are
  // passed over first (pass_over_hopeless).
  [[nodiscard]] std::uint32_t next_doc();
  // Scoring the essential clauses at d: records the score of each that stands on it and
  // returns their sum.
  double score_essential(std::uint32_t d);
  // Probing the others at d, the highest bound first: each is sought to d while
  // `score_so_far` plus the bounds of the clauses not yet probed can still enter. False
  // when d cannot enter.
  bool probe_others(std::uint32_t d, double score_so_far);
  // The score of the document whose clauses were recorded, summed in clause order as the
  // exhaustive evaluation adds them.
  [[nodiscard]] float total() const;
  // After document d: forgets its scores, and moves past it the clauses that were
  // essential when it was drawn, from position `first_essential` of the order.
  void next(std::uint32_t d, std::size_t first_essential);
  // With the collector's new admission bar, the clauses whose bounds together can no longer
  // lift a document in are probed only.
  void raise_essential();

  [[nodiscard]] TermClause& clause(std::size_t j) const { return should_[order_[j]]; }
  double record(std::size_t j);
  std::uint32_t pass_over_hopeless();

  Clauses& should_;
  const AnyClauses must_not_;
  TopKCollector& collector_;
  std::vector<std::size_t> order_;  // clause numbers in increasing order of their bounds
  std::vector<double> prefix_;      // prefix_[k]: the bounds of order_[0, k) together
  std::vector<float> scores_;       // by clause number, for the current document
  std::vector<char> present_;       // by clause number: scores_ holds its score
  EntryBar bar_;
  std::size_t essential_ = 0;  // the position in order_ of the first essential clause
};

}  // namespace kavori::term_eval

#pragma once
// The boolean evaluation of term clauses: the cursors and BM25 weights of every clause held
// by value, so that the search loop makes no virtual call per posting.
//
// It finds the same matches as `BooleanScorer` over the same clauses, with the same f32
// scores (0, then the must clauses' scores, then the should clauses', in clause order). Its
// doc(), score(), advance() and seek() move the cursors exactly as `BooleanScorer` moves its
// children, and so does collect_all() without pruning, so on any data, damaged lists
// included, the two give the same results. collect_all(), which the segment search runs:
//   - must clauses: one loop over the matches that the leapfrog of the must cursors finds
//     (BooleanScorer's pass, with the must-not clauses sought at each common doc);
//   - should clauses without must-not clauses: scores accumulate over a window of
//     documents, clause after clause (so each document still adds its clauses in clause
//     order), and the window's matches are offered in document order; with must-not
//     clauses, BooleanScorer's steps document by document (until pruning starts);
//   - with pruning, once only hits above an admission bar can enter the collector (it is full,
//     or has a floor): for should clauses alone MaxScore, in which a document whose score
//     bound cannot beat the bar is not scored, and the clauses whose bounds together
//     cannot lift a document above it are only sought at the documents of the others, never
//     walked (the cursor's seek passes whole blocks by their skip entries), and the
//     must-not clauses are sought only at documents that pass the bound; beside must
//     clauses, the should clauses are not sought for a match whose bound cannot beat it.
// One test decides every such case (EntryBar::would_enter, entry_bar.h, with the argument
// why a bound dominates the f32 score). Where no bound holds (an idf that is not a normal,
// positive float, for example from a damaged document count), the evaluation stays
// exhaustive. A pruned document is one the collector would have dropped, so the hits are
// the same.
// Pruning seeks cursors where the exhaustive evaluation advances them (or seeks them to
// fewer targets). On sound lists that finds the same postings; on lists whose blocks
// disagree with their skip entries or do not ascend (damaged data only), the cursor's
// seek and advance can see different postings, so a pruned search may differ there from
// the exhaustive one, still with strictly ascending, distinct matches and no hang.
//
// Each algorithm lives in a file of its own in this folder, with the argument of its
// soundness at its head: the must loop that the must algorithms share and its plain steps
// (must_loop.h), the two-must merge (must_intersection.h), the walk of a must clause
// against a must-not clause (must_not_exclusion.h), the should windows (should_windows.h),
// the should clauses beside must-not clauses (should_steps.h), MaxScore (max_score.h); the
// kernels over decoded blocks that the two walks use (block_kernels.h), and the admission
// snapshot with the pruning test (entry_bar.h). This scorer only chooses among them; its
// own doc(), score(), advance() and seek() are the steps of query/match_steps.h.

#include <cstdint>
#include <optional>
#include <vector>

#include "query/query.h"
#include "query/term_eval/clauses.h"
#include "query/term_eval/reached.h"

namespace kavori {

class TermBooleanScorer final : public Scorer {
 public:
  using Clauses = term_eval::Clauses;

  // Starts on the first match, as BooleanScorer does.
  TermBooleanScorer(Clauses must, Clauses should, Clauses must_not, bool pruning);

  [[nodiscard]] std::uint32_t doc() const override { return doc_; }
  [[nodiscard]] float score() override;
  std::uint32_t advance() override;
  std::uint32_t seek(std::uint32_t target) override;
  // 0, as BooleanScorer reports over term scorers (whose hints are 0).
  [[nodiscard]] std::uint32_t size_hint() const override { return 0; }

  // Offers every match from the current one on; the scorer is exhausted afterwards.
  void collect_all(TopKCollector& collector) override;

  // The algorithms that collect_all entered, and how far each went (for tests).
  [[nodiscard]] const term_eval::Reached& reached() const { return reached_; }

 private:
  // The clauses' cursors as the steps of query/match_steps.h take them.
  struct Lists;

  void collect_must(TopKCollector& collector, const std::optional<std::vector<double>>& bounds);
  void collect_should(TopKCollector& collector, const std::optional<std::vector<double>>& bounds);

  Clauses must_;
  Clauses should_;
  Clauses must_not_;
  bool pruning_;
  std::uint32_t doc_ = TERMINATED;
  term_eval::Reached reached_;
};

}  // namespace kavori

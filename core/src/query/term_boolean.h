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
//   - with pruning, once only hits above a threshold can enter the collector (it is full,
//     or has a floor): for should clauses alone MaxScore, in which a document whose score
//     bound cannot beat the threshold is not scored, and the clauses whose bounds together
//     cannot lift a document above it are only sought at the documents of the others, never
//     walked (the cursor's seek passes whole blocks by their skip entries), and the
//     must-not clauses are sought only at documents that pass the bound; beside must
//     clauses, the should clauses are not sought for a match whose bound cannot beat it.
// One test decides every such case (EntryBar::would_enter in the source, with the argument
// why a bound dominates the f32 score). Where no bound holds (an idf that is not a normal,
// positive float, for example from a damaged document count), the evaluation stays
// exhaustive. A pruned document is one the collector would have dropped, so the hits are
// the same.
// Pruning seeks cursors where the exhaustive evaluation advances them (or seeks them to
// fewer targets). On sound lists that finds the same postings; on lists whose blocks
// disagree with their skip entries or do not ascend (damaged data only), the cursor's
// seek and advance can see different postings, so a pruned search may differ there from
// the exhaustive one, still with strictly ascending, distinct matches and no hang.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "query/query.h"
#include "query/term_scorer.h"

namespace kavori {

class TermBooleanScorer final : public Scorer {
 public:
  using Clauses = std::vector<TermClause>;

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

 private:
  // BooleanScorer's steps, over the cursors held here: the next match at or above `from`.
  std::uint32_t find_next_match(std::uint32_t from);
  // Leapfrogs the must cursors to their first common doc at or above `from` that no
  // must-not cursor contains; TERMINATED when there is none. Does not move should cursors.
  std::uint32_t next_must_match(std::uint32_t from);
  // The same after every must cursor stood on `previous`: they advance first, and the pass
  // begins where the first one lands. N: the number of must clauses when fixed for the loops
  // (1 or 2), else 0.
  template <std::size_t N>
  std::uint32_t next_must_match_after(std::uint32_t previous);
  // True when a must-not cursor holds the candidate (each sought to it, up to the first).
  bool excluded(std::uint32_t candidate);
  // 0, then the must scores, then the should scores at d, in clause order.
  float score_at(std::uint32_t d);

  template <std::size_t N>
  void collect_must(TopKCollector& collector);
  // collect_must<2>'s loop: `offer` takes a match and the sum of its must scores,
  // `must_score` gives that sum from the cursors.
  template <typename Offer, typename MustScore>
  void collect_two_must(const Offer& offer, const MustScore& must_score);
  // collect_must<1>'s loop with one must-not clause, the same way.
  template <typename Offer, typename MustScore>
  void collect_must_but_not(const Offer& offer, const MustScore& must_score);
  void collect_should(TopKCollector& collector);
  // The window evaluation of should clauses without must-not clauses. Given the lowest
  // clause bound, it stops after the window at whose end that clause alone can no longer
  // lift a document above the collector's threshold (returns true); otherwise it runs to
  // the end (returns false).
  bool collect_windows(TopKCollector& collector, std::optional<double> lowest_bound);
  void collect_max_score(TopKCollector& collector);
  // The bound of the should clauses (each clause's bound, 0 for absent terms); false when a
  // clause has none.
  bool should_bounds(std::vector<double>& bounds) const;
  bool must_bounded() const;

  Clauses must_;
  Clauses should_;
  Clauses must_not_;
  bool pruning_;
  std::uint32_t doc_ = TERMINATED;
};

}  // namespace kavori

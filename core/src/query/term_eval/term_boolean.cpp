#include "query/term_eval/term_boolean.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "query/collector.h"
#include "query/match_steps.h"
#include "query/term_eval/entry_bar.h"
#include "query/term_eval/max_score.h"
#include "query/term_eval/must_intersection.h"
#include "query/term_eval/must_loop.h"
#include "query/term_eval/must_not_exclusion.h"
#include "query/term_eval/should_steps.h"
#include "query/term_eval/should_windows.h"

namespace kavori {

using term_eval::Algorithm;
using term_eval::AnyClauses;

// The clauses' cursors as the match steps take them (ClauseLists).
struct TermBooleanScorer::Lists {
  TermBooleanScorer& scorer;

  [[nodiscard]] AnyClauses must() const { return AnyClauses(scorer.must_); }
  [[nodiscard]] AnyClauses should() const { return AnyClauses(scorer.should_); }
  [[nodiscard]] AnyClauses must_not() const { return AnyClauses(scorer.must_not_); }
};

TermBooleanScorer::TermBooleanScorer(Clauses must, Clauses should, Clauses must_not, bool pruning)
    : must_(std::move(must)),
      should_(std::move(should)),
      must_not_(std::move(must_not)),
      pruning_(pruning) {
  doc_ = next_match(Lists{*this}, 0);
}

float TermBooleanScorer::score() { return match_score(Lists{*this}, doc_); }

std::uint32_t TermBooleanScorer::advance() { return doc_ = advance_match(Lists{*this}, doc_); }

std::uint32_t TermBooleanScorer::seek(std::uint32_t target) {
  return doc_ = seek_match(Lists{*this}, doc_, target);
}

void TermBooleanScorer::collect_all(TopKCollector& collector) {
  if (doc_ == TERMINATED) return;
  // The should clauses' bounds, once for every algorithm: none without pruning, or when a
  // clause has none.
  const std::optional<std::vector<double>> bounds =
      pruning_ ? term_eval::clause_bounds(should_) : std::nullopt;
  if (!must_.empty()) {
    collect_must(collector, bounds);
  } else {
    collect_should(collector, bounds);
  }
  doc_ = TERMINATED;
}

void TermBooleanScorer::collect_must(TopKCollector& collector,
                                     const std::optional<std::vector<double>>& bounds) {
  // The must part of a score is computed exactly; its clauses need only give non-negative,
  // finite scores for the bound of the sum to hold.
  std::optional<double> should_bound;
  if (bounds && !should_.empty() && term_eval::all_bounded(must_)) {
    should_bound = std::accumulate(bounds->begin(), bounds->end(), 0.0);
  }
  term_eval::MustMatchOffer offer(should_, should_bound, collector);
  if (must_.size() == 2 && term_eval::two_must_merge_suits(must_)) {
    reached_.add(Algorithm::TwoMustMerge,
                 term_eval::collect_two_must(must_, must_not_, doc_, offer));
  } else if (must_.size() == 1 && must_not_.size() == 1) {
    reached_.add(Algorithm::MustButNotWalk,
                 term_eval::collect_must_but_not(must_, must_not_, doc_, offer));
  } else {
    term_eval::collect_must_steps(must_, must_not_, doc_, offer);
    reached_.add(Algorithm::MustSteps, 0);
  }
}

void TermBooleanScorer::collect_should(TopKCollector& collector,
                                       const std::optional<std::vector<double>>& bounds) {
  // The smallest clause bound, when every clause has one: once that clause alone can no
  // longer lift a document in, MaxScore takes over.
  std::optional<double> lowest_bound;
  if (bounds) lowest_bound = *std::min_element(bounds->begin(), bounds->end());
  std::uint64_t work = 0;
  bool to_max_score = false;
  if (must_not_.empty()) {
    to_max_score = term_eval::ShouldWindows(should_, collector).run(lowest_bound, work);
    reached_.add(Algorithm::ShouldWindows, work);
  } else {
    to_max_score =
        term_eval::collect_should_steps(should_, must_not_, doc_, lowest_bound, collector, work);
    reached_.add(Algorithm::ShouldSteps, work);
  }
  if (to_max_score) {
    reached_.add(Algorithm::MaxScore,
                 term_eval::MaxScore(should_, must_not_, *bounds, collector).run());
  }
}

}  // namespace kavori

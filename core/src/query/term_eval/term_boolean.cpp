#include "query/term_eval/term_boolean.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "query/collector.h"
#include "query/match_steps.h"
#include "query/score_sum.h"
#include "query/term_eval/entry_bar.h"
#include "query/term_eval/max_score.h"
#include "query/term_eval/must_intersection.h"
#include "query/term_eval/must_not_exclusion.h"
#include "query/term_eval/should_windows.h"

namespace kavori {

using term_eval::any_holds;
using term_eval::bring_up;

TermBooleanScorer::TermBooleanScorer(Clauses must, Clauses should, Clauses must_not, bool pruning)
    : must_(std::move(must)),
      should_(std::move(should)),
      must_not_(std::move(must_not)),
      pruning_(pruning) {
  find_next_match(0);
}

std::uint32_t TermBooleanScorer::find_next_match(std::uint32_t from) {
  if (!must_.empty()) {
    const std::uint32_t c = term_eval::next_must_match(must_, must_not_, from);
    if (c != TERMINATED) bring_up(should_, c);
    return doc_ = c;
  }
  if (should_.empty()) return doc_ = TERMINATED;
  // BooleanScorer's steps (the one template both run).
  return doc_ = next_should_match(term_eval::ClauseCursors<0>(should_), from,
                                  [&](std::uint32_t d) { return any_holds(must_not_, d); });
}

float TermBooleanScorer::score_at(std::uint32_t d) {
  ClauseScoreSum total;
  for (const auto& m : must_) {
    if (m.postings.doc() == d) total.add(m.weight.score(m.postings.term_freq()));
  }
  for (const auto& s : should_) {
    if (s.postings.doc() == d) total.add(s.weight.score(s.postings.term_freq()));
  }
  return total.value();
}

float TermBooleanScorer::score() { return score_at(doc_); }

std::uint32_t TermBooleanScorer::advance() {
  if (doc_ == TERMINATED) return TERMINATED;
  if (!must_.empty()) {
    for (auto& m : must_) m.postings.advance();
  } else {
    for (auto& s : should_) {
      if (s.postings.doc() == doc_) s.postings.advance();
    }
  }
  return find_next_match(doc_ + 1);
}

std::uint32_t TermBooleanScorer::seek(std::uint32_t target) {
  if (doc_ >= target) return doc_;
  for (auto& m : must_) m.postings.seek(target);
  for (auto& s : should_) s.postings.seek(target);
  return find_next_match(target);
}

void TermBooleanScorer::collect_all(TopKCollector& collector) {
  if (doc_ == TERMINATED) return;
  if (!must_.empty()) {
    term_eval::collect_must(must_, should_, must_not_, pruning_, doc_, collector);
  } else {
    collect_should(collector);
  }
  doc_ = TERMINATED;
}

void TermBooleanScorer::collect_should(TopKCollector& collector) {
  std::vector<double> bounds;
  std::optional<double> lowest_bound;  // the smallest clause bound, when every clause has one
  if (pruning_ && term_eval::clause_bounds(should_, bounds)) {
    lowest_bound = *std::min_element(bounds.begin(), bounds.end());
  }
  if (!must_not_.empty()) {
    // Exclusion decides how the should cursors move past a rejected document, so this stays
    // document at a time, as BooleanScorer runs it, until pruning can start: once no clause
    // alone can lift a document in, MaxScore takes over.
    term_eval::EntryBar bar(should_.size());
    for (std::uint32_t d = doc_; d != TERMINATED; d = advance()) {
      collector.collect(d, score());
      if (!lowest_bound) continue;
      bar.update(collector);
      if (!bar.would_enter(*lowest_bound)) {
        advance();  // the cursors stand at or above the next match
        collect_max_score(collector);
        return;
      }
    }
    return;
  }
  if (term_eval::ShouldWindows(should_, collector).run(lowest_bound)) collect_max_score(collector);
}

void TermBooleanScorer::collect_max_score(TopKCollector& collector) {
  std::vector<double> bounds;
  term_eval::clause_bounds(should_, bounds);
  term_eval::MaxScore(should_, bounds, collector).run(must_not_, collector);
}

}  // namespace kavori

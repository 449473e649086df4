/*
 * Runs the MaxScore evaluation of should clauses. The clauses are sorted by bound, lowest first,
 * and `prefix_` sums those bounds. The lowest `essential_` of them cannot lift a document above
 * the bar on their own, so run() draws documents only from the others. Each drawn document is
 * scored on the essential clauses, then probed on the rest from the highest bound down, then
 * checked against the must-not clauses. A collected hit refreshes the bar and may make more
 * clauses non-essential.
 */
#include "query/term_eval/max_score.h"

#include <algorithm>
#include <numeric>

#include "query/score_sum.h"

namespace kavori::term_eval {

inline std::uint32_t MaxScore::next_doc() {
  // With one essential clause left and at least one other, that clause's blocks are scanned
  // directly.
  if (essential_ > 0 && essential_ + 1 == order_.size()) return pass_over_hopeless();
  std::uint32_t d = TERMINATED;
  for (std::size_t j = essential_; j < order_.size(); ++j) {
    d = std::min(d, clause(j).postings.doc());
  }
  return d;
}

inline double MaxScore::score_essential(std::uint32_t d) {
  double score = 0.0;
  for (std::size_t j = essential_; j < order_.size(); ++j) {
    const TermClause& c = clause(j);
    if (c.postings.doc() == d) score += record(j);
  }
  return score;
}

inline bool MaxScore::probe_others(std::uint32_t d, double score_so_far) {
  // `prefix_[j + 1]` bounds the clauses 0..j that are still unprobed. With bounds 1, 2, 5 (prefix
  // 0, 1, 3, 8) and `essential_` = 2, the first test is `score_so_far` + 3.
  for (std::size_t j = essential_; j-- > 0;) {
    if (!bar_.would_enter(score_so_far + prefix_[j + 1])) return false;
    TermClause& c = clause(j);
    if (c.postings.seek(d) == d) score_so_far += record(j);
  }
  return true;
}

inline float MaxScore::total() const {
  ClauseScoreSum total;
  for (std::size_t i = 0; i < scores_.size(); ++i) {
    // This sums in the original clause order, so the f32 sum matches the one the exhaustive
    // evaluation gives.
    if (present_[i]) total.add(scores_[i]);
  }
  return total.value();
}

inline void MaxScore::next(std::uint32_t d, std::size_t first_essential) {
  // `first_essential` was taken before raise_essential, so every cursor drawn from at d still
  // advances. Non-essential cursors stay where their seeks left them.
  std::fill(present_.begin(), present_.end(), 0);
  for (std::size_t j = first_essential; j < order_.size(); ++j) {
    BlockPostingIterator& p = clause(j).postings;
    if (p.doc() == d) p.advance();
  }
}

inline void MaxScore::raise_essential() {
  while (essential_ < order_.size() && !bar_.would_enter(prefix_[essential_ + 1])) ++essential_;
}

inline double MaxScore::record(std::size_t j) {
  const TermClause& c = clause(j);
  const float s = c.weight.score(c.postings.term_freq());
  scores_[order_[j]] = s;
  present_[order_[j]] = 1;
  return static_cast<double>(s);
}

// The one essential clause's docs read from its decoded blocks: for each doc whose score
// alone plus the others' bounds cannot enter, scoring it and the first test of
// probe_others would fail, and next() would advance the clause; the cursor moves the same
// way (within the block, then advance() at its end), on the terms of BlockCursor (posting.h).
inline std::uint32_t MaxScore::pass_over_hopeless() {
  TermClause& c = clause(essential_);
  BlockPostingIterator& p = c.postings;
  const double others = prefix_[essential_];
  while (p.doc() != TERMINATED) {
    const BlockPostingIterator::BlockView block = p.block();
    for (std::size_t k = p.position(); k < block.len; ++k) {
      // The score so far as score_essential sums it: 0.0 + the clause's score.
      const double score_so_far = 0.0 + static_cast<double>(c.weight.score(block.term_freqs[k]));
      // The cursor stops on the first doc that could enter, and run() then scores it as usual.
      if (bar_.would_enter(score_so_far + others)) [[unlikely]] {
        p.move_within_block(k);
        return block.docs[k];
      }
    }
    p.leave_block();
  }
  return TERMINATED;
}

MaxScore::MaxScore(Clauses& should, Clauses& must_not, const std::vector<double>& bounds,
                   TopKCollector& collector)
    : should_(should),
      must_not_(must_not),
      collector_(collector),
      order_(should.size()),
      prefix_(should.size() + 1, 0.0),
      scores_(should.size(), 0.0f),
      present_(should.size(), 0),
      bar_(should.size(), collector) {
  std::vector<double> now(should.size());
  for (std::size_t i = 0; i < should.size(); ++i) {
    // An exhausted clause counts as 0, so it sorts first and turns non-essential earliest.
    now[i] = should[i].postings.doc() == TERMINATED ? 0.0 : bounds[i];
  }
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  // The stable sort keeps clause order among equal bounds.
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return now[a] < now[b]; });
  for (std::size_t k = 0; k < order_.size(); ++k) prefix_[k + 1] = prefix_[k] + now[order_[k]];
  raise_essential();
}

std::uint64_t MaxScore::run() {
  for (std::uint64_t drawn = 0;; ++drawn) {
    const std::uint32_t d = next_doc();
    if (d == TERMINATED) return drawn;
    const std::size_t first_essential = essential_;
    const double score_so_far = score_essential(d);
    // The must-not clauses are sought only for documents that pass the bound.
    if (probe_others(d, score_so_far) && !any_holds(must_not_, d)) {
      collector_.collect(d, total());
      bar_.refresh(collector_);
      raise_essential();
    }
    next(d, first_essential);
  }
}

}  // namespace kavori::term_eval

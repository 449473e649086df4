#include "query/term_eval/max_score.h"

#include <algorithm>
#include <numeric>

#include "query/score_sum.h"

namespace kavori::term_eval {

inline std::uint32_t MaxScore::next_doc() {
  if (essential_ > 0 && essential_ + 1 == order_.size()) return pass_over_hopeless();
  std::uint32_t d = TERMINATED;
  for (std::size_t j = essential_; j < order_.size(); ++j) {
    d = std::min(d, clause(j).postings.doc());
  }
  return d;
}

inline double MaxScore::score_essential(std::uint32_t d) {
  double known = 0.0;
  for (std::size_t j = essential_; j < order_.size(); ++j) {
    const TermClause& c = clause(j);
    if (c.postings.doc() == d) known += record(j);
  }
  return known;
}

inline bool MaxScore::probe_others(std::uint32_t d, double known) {
  for (std::size_t j = essential_; j-- > 0;) {
    if (!bar_.would_enter(known + prefix_[j + 1])) return false;
    TermClause& c = clause(j);
    if (c.postings.seek(d) == d) known += record(j);
  }
  return true;
}

inline float MaxScore::total() const {
  ClauseScoreSum total;
  for (std::size_t i = 0; i < scores_.size(); ++i) {
    if (present_[i]) total.add(scores_[i]);
  }
  return total.value();
}

inline void MaxScore::next(std::uint32_t d, std::size_t drawn_from) {
  std::fill(present_.begin(), present_.end(), 0);
  for (std::size_t j = drawn_from; j < order_.size(); ++j) {
    BlockPostingIterator& p = clause(j).postings;
    if (p.doc() == d) p.advance();
  }
}

inline void MaxScore::raise_essential(const TopKCollector& collector) {
  bar_.update(collector);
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
// way (within the block, then advance() at its end).
inline std::uint32_t MaxScore::pass_over_hopeless() {
  TermClause& c = clause(essential_);
  BlockPostingIterator& p = c.postings;
  const double others = prefix_[essential_];
  while (p.doc() != TERMINATED) {
    const BlockPostingIterator::BlockView block = p.block();
    for (std::size_t k = p.position(); k < block.len; ++k) {
      // The known score as score_essential sums it: 0.0 + the clause's score.
      const double known = 0.0 + static_cast<double>(c.weight.score(block.term_freqs[k]));
      if (bar_.would_enter(known + others)) [[unlikely]] {
        p.move_within_block(k);
        return block.docs[k];
      }
    }
    p.leave_block();
  }
  return TERMINATED;
}

MaxScore::MaxScore(Clauses& should, const std::vector<double>& bounds,
                   const TopKCollector& collector)
    : should_(should),
      order_(should.size()),
      prefix_(should.size() + 1, 0.0),
      scores_(should.size(), 0.0f),
      present_(should.size(), 0),
      bar_(should.size()) {
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return bounds[a] < bounds[b]; });
  for (std::size_t k = 0; k < order_.size(); ++k) prefix_[k + 1] = prefix_[k] + bounds[order_[k]];
  raise_essential(collector);
}

void MaxScore::run(Clauses& must_not, TopKCollector& collector) {
  for (;;) {
    const std::uint32_t d = next_doc();
    if (d == TERMINATED) return;
    const std::size_t drawn_from = essential_;
    const double known = score_essential(d);
    if (probe_others(d, known) && !any_holds(must_not, d)) {
      collector.collect(d, total());
      raise_essential(collector);
    }
    next(d, drawn_from);
  }
}

}  // namespace kavori::term_eval

#pragma once
// The one test by which pruning passes a document over, and why that loses no hit.
//
// A document's score is an f32 sum, from 0, of at most n clause scores, each non-negative
// and at most its clause's bound (Bm25Weight::max_score covers the rounding of the score
// itself). Each of the n additions rounds up by at most a factor 1 + u (u = 2^-24), and
// (1 + u)^n < 1 + 2nu for every n that fits in memory, so the f32 sum is at most the real
// sum of the bounds times `margin` = 1 + 4(n + 2)u, whose spare terms also cover the double
// arithmetic of the bound. Once the collector is full, a hit enters only with a score
// strictly above its threshold; so when bound * margin is at most the threshold, no
// document whose bound that is can enter, and not scoring it changes no hit.
//
// The threshold only rises while a segment is searched, so one taken earlier (refreshed
// after each offered hit) is never above the collector's own.

#include <cstddef>
#include <limits>
#include <vector>

#include "query/collector.h"
#include "query/term_eval/clauses.h"

namespace kavori::term_eval {

class EntryBar {
 public:
  // For scores summed from at most `clauses` clause scores after the first exact part.
  explicit EntryBar(std::size_t clauses)
      : margin_(1.0 + static_cast<double>(clauses + 2) * 0x1p-22) {}

  void update(const TopKCollector& collector) {
    open_ = !collector.full();
    threshold_ = static_cast<double>(collector.threshold());
  }

  // False only when no document whose score is at most `bound` can enter the collector.
  [[nodiscard]] bool would_enter(double bound) const {
    return open_ || !(bound * margin_ <= threshold_);
  }

 private:
  double margin_;
  double threshold_ = 0.0;
  bool open_ = true;
};

// The collector's own test, taken before the call: may_enter(score) is false only when
// the collector, as it stands, would drop a hit of that score (when it is full, a score at
// most its threshold; a NaN threshold lets everything through, as the heap's NaN root
// gives way to any other score). Exact, no margin: refreshed after every hit offered.
class OfferGate {
 public:
  explicit OfferGate(const TopKCollector& collector) { update(collector); }

  void update(const TopKCollector& collector) {
    bar_ = collector.full() ? collector.threshold() : std::numeric_limits<float>::quiet_NaN();
  }

  [[nodiscard]] bool may_enter(float score) const { return !(score <= bar_); }

 private:
  float bar_;
};

// The bound of each clause (0 for a clause whose cursor has run out) into `bounds`; false
// when a clause has none.
inline bool clause_bounds(const Clauses& clauses, std::vector<double>& bounds) {
  bounds.clear();
  for (const auto& c : clauses) {
    if (c.postings.doc() == TERMINATED) {
      bounds.push_back(0.0);  // adds nothing any more
      continue;
    }
    const auto bound = c.weight.max_score();
    if (!bound) return false;
    bounds.push_back(*bound);
  }
  return true;
}

// True when every clause's scores have a bound.
inline bool all_bounded(const Clauses& clauses) {
  for (const auto& c : clauses) {
    if (!c.weight.max_score()) return false;
  }
  return true;
}

}  // namespace kavori::term_eval

#pragma once
// The one snapshot of the collector's admission that an algorithm keeps, with both tests
// made before an offer: whether a score may enter (may_admit), and whether any score under
// a bound could (would_enter), which is how pruning passes a document over; and why that
// loses no hit.
//
// A document's score is an f32 sum, from 0, of at most n clause scores, each non-negative
// and at most its clause's bound (Bm25Weight::max_score covers the rounding of the score
// itself). Each of the n additions rounds up by at most a factor 1 + u (u = 2^-24), and
// (1 + u)^n < 1 + 2nu for every n that fits in memory, so the f32 sum is at most the real
// sum of the bounds times `margin` = 1 + 4(n + 2)u, whose spare terms also cover the double
// arithmetic of the bound. Once the collector's admission is not open, a hit enters only
// with a score strictly above its bar (Admission); so when bound * margin is at most the
// bar, no document whose bound that is can enter, and not scoring it changes no hit.
//
// The admission only tightens while a segment is searched, so a snapshot taken earlier
// never admits less than the collector's own; it is refreshed after each hit offered.

#include <cstddef>
#include <optional>
#include <vector>

#include "query/collector.h"
#include "query/term_eval/clauses.h"

namespace kavori::term_eval {

class EntryBar {
 public:
  // For scores summed from at most `clauses` clause scores after the first exact part; the
  // snapshot is the collector's admission as it stands.
  EntryBar(std::size_t clauses, const TopKCollector& collector)
      : margin_(1.0 + static_cast<double>(clauses + 2) * 0x1p-22),
        admission_(collector.admission()) {}

  // Takes the collector's admission again, after a hit was offered to it.
  void refresh(const TopKCollector& collector) { admission_ = collector.admission(); }

  // Every score the collector admits passes (and, while it is closed, NaN too, which the
  // collector's own test then drops): the one comparison made before an offer.
  [[nodiscard]] bool may_admit(float score) const { return admission_.may_admit(score); }

  // False only when no document whose score is at most `bound` can enter the collector.
  [[nodiscard]] bool would_enter(double bound) const {
    // An open collector's bar is NaN: every bound passes.
    return !(bound * margin_ <= static_cast<double>(admission_.bar));
  }

 private:
  double margin_;
  Admission admission_;
};

// The bound of each clause (0 for a clause whose cursor has run out), or nothing when a
// clause has none.
inline std::optional<std::vector<double>> clause_bounds(const Clauses& clauses) {
  std::vector<double> bounds;
  bounds.reserve(clauses.size());
  for (const auto& c : clauses) {
    if (c.postings.doc() == TERMINATED) {
      bounds.push_back(0.0);  // adds nothing any more
      continue;
    }
    const auto bound = c.weight.max_score();
    if (!bound) return std::nullopt;
    bounds.push_back(*bound);
  }
  return bounds;
}

// True when every clause's scores have a bound.
inline bool all_bounded(const Clauses& clauses) {
  for (const auto& c : clauses) {
    if (!c.weight.max_score()) return false;
  }
  return true;
}

}  // namespace kavori::term_eval

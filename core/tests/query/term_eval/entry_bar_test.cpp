// EntryBar's headroom for the rounding of the f32 score sum: a document whose clause scores
// sit at their bounds can score above the bar although the bounds, summed exactly, do not.
// Built on the bar itself: a BM25 bound lies a relative 2^-18 above the scores it bounds,
// which hides the sum's rounding from an index of a few clauses.

#include "query/term_eval/entry_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "query/collector.h"
#include "query/score_sum.h"

namespace kavori::term_eval {
namespace {

// `n` clause scores whose f32 sum, from 0 in order, rounds up at each addition by as much as
// the scores in [1, 2) on a grid of 2^-23 allow.
std::vector<float> scores_rounding_up(std::size_t n) {
  std::vector<float> scores{1.0f};
  float sum = 1.0f;
  while (scores.size() < n) {
    float best = 1.0f;
    double best_up = -1.0;
    for (int m = 0; m < 256; ++m) {
      const float s = 1.0f + static_cast<float>(m) * 0x1p-23f;
      const double up = static_cast<double>(sum + s) - (static_cast<double>(sum) + s);
      if (up > best_up) {
        best = s;
        best_up = up;
      }
    }
    scores.push_back(best);
    sum += best;
  }
  return scores;
}

TEST(EntryBar, BoundsAtTheScoresLeaveRoomForTheRoundedSum) {
  for (const std::size_t n : {3u, 4u, 8u, 16u, 64u, 256u}) {
    SCOPED_TRACE(n);
    const std::vector<float> scores = scores_rounding_up(n);
    // Each clause's bound is its score exactly: the real sum of the bounds.
    double bounds = 0.0;
    ClauseScoreSum sum;
    for (const float s : scores) {
      bounds += s;  // exact: scores on a grid of 2^-23, far below 2^53 in total
      sum.add(s);
    }
    const float score = sum.value();
    // A bar between the two: the bounds summed do not pass it, the document's score does.
    const float bar = std::nextafter(score, 0.0f);
    ASSERT_LE(bounds, static_cast<double>(bar));

    TopKCollector collector(1);
    collector.collect(0, bar);
    ASSERT_TRUE(collector.admission().admits(score));
    const EntryBar entry(n, collector);
    EXPECT_TRUE(entry.would_enter(bounds));
    // Well under the bar, a bound is still passed over.
    EXPECT_FALSE(entry.would_enter(static_cast<double>(bar) * (1.0 - 0x1p-12)));
  }
}

}  // namespace
}  // namespace kavori::term_eval

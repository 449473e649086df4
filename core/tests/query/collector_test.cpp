#include "query/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/vector_scorer.h"

namespace kavori {
namespace {

using testing::VectorScorer;

std::vector<Hit> collect(std::uint64_t k, const std::vector<Hit>& offered) {
  TopKCollector c(k);
  for (const Hit& h : offered) c.collect(h.doc, h.score);
  return std::move(c).into_sorted_vec();
}

// Offers the hits in increasing doc order, as a scorer does.
std::vector<Hit> hits(const std::vector<float>& scores, std::uint32_t first_doc = 1) {
  std::vector<Hit> out;
  for (float s : scores) out.push_back({first_doc++, s});
  return out;
}

TEST(TopKCollector, TieRules) {
  struct Case {
    const char* name;
    std::uint64_t k;
    std::vector<float> scores;  // for docs 1, 2, ...
    std::vector<Hit> expected;
  };
  const Case CASES[] = {
      // Document 5 ties with the worst hit kept and is dropped.
      {"equal score dropped", 2, {3, 5, 5, 2, 5}, {{2, 5}, {3, 5}}},
      // 3 is dropped (equal score), then 4 evicts document 2, the highest id among the
      // lowest scores.
      {"eviction takes the highest doc", 2, {1, 1, 1, 4}, {{4, 4}, {1, 1}}},
      {"equal scores listed by doc", 10, {2, 7, 2, 7, 2}, {{2, 7}, {4, 7}, {1, 2}, {3, 2}, {5, 2}}},
      {"limit above the hit count", 10, {0.5f, 3, 1}, {{2, 3}, {3, 1}, {1, 0.5f}}},
      {"limit 0", 0, {1, 2, 3}, {}},
      {"no hits", 3, {}, {}},
      {"one hit", 1, {-2}, {{1, -2}}},
      {"limit 1 keeps the first best", 1, {4, 9, 9, 1}, {{2, 9}}},
      {"negative scores", 2, {-1, -3, -0.5f, -2}, {{3, -0.5f}, {1, -1}}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect(c.k, hits(c.scores)), c.expected);
  }
}

TEST(TopKCollector, HeapRootIsWorstKept) {
  TopKCollector c(2);
  c.collect(1, 1.0f);
  c.collect(2, 1.0f);
  ASSERT_EQ(c.heap().front(), (Hit{2, 1.0f}));  // equal lowest scores: the highest doc
  c.collect(3, 1.0f);                           // not strictly greater: dropped
  EXPECT_EQ(c.size(), 2u);
  c.collect(4, 4.0f);
  EXPECT_EQ(c.heap().front(), (Hit{1, 1.0f}));
}

TEST(TopKCollector, NaNScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A NaN ranks below every score (tying with -inf): admitted while the heap has room, it
  // is the first hit evicted, and it never enters a full heap.
  TopKCollector c(2);
  c.collect(1, nan);
  c.collect(2, 1.0f);
  c.collect(3, -inf);  // ties with the NaN root: dropped
  c.collect(4, 2.0f);  // evicts the NaN
  c.collect(5, nan);
  EXPECT_EQ(std::move(c).into_sorted_vec(), (std::vector<Hit>{{4, 2.0f}, {2, 1.0f}}));

  // Sorting by rank is a strict weak order on any scores: NaNs last, ties by document.
  std::vector<Hit> hits{{5, nan}, {4, 1.0f}, {3, nan}, {2, -inf}, {1, 1.0f}, {0, inf}};
  std::stable_sort(hits.begin(), hits.end(), better_hit);
  std::vector<std::uint32_t> docs;
  for (const Hit& h : hits) docs.push_back(h.doc);
  EXPECT_EQ(docs, (std::vector<std::uint32_t>{0, 1, 4, 2, 3, 5}));
}

// Against a model: sort every hit best-first and keep the first k. Scores come from a few
// values so that ties are frequent; the heap property is checked after every offer.
TEST(TopKCollector, RandomOffersMatchModel) {
  std::mt19937 rng(99);
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t k = rng() % 12;
    std::vector<Hit> offered;
    std::uint32_t doc = 0;
    for (int n = rng() % 60; n > 0; --n) {
      doc += 1 + rng() % 3;
      offered.push_back({doc, static_cast<float>(rng() % 6)});
    }
    TopKCollector c(k);
    for (const Hit& h : offered) {
      c.collect(h.doc, h.score);
      const auto& heap = c.heap();
      for (std::size_t i = 1; i < heap.size(); ++i) {
        ASSERT_FALSE(worse_hit(heap[i], heap[(i - 1) / 2])) << i;
      }
    }
    auto model = offered;
    std::stable_sort(model.begin(), model.end(), better_hit);
    model.resize(std::min<std::size_t>(model.size(), k));
    EXPECT_EQ(std::move(c).into_sorted_vec(), model);
  }
}

// The admission against a model, before every offer: a score is admitted exactly when a hit
// of that score, with the next document, would be among the best k of the hits the heap can
// hold (after a floor is set, only those that rank above it come in). And it only tightens
// (the pruning bars rest on that): once not open it stays so, and its bar, never NaN, never
// falls. The floor is set before the first offer, as the whole-index search sets it, or
// later, with hits below it already kept.
TEST(TopKCollector, AdmissionIsTheModelsAndOnlyTightens) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float VALUES[] = {nan, -inf, -1.0f, 0.0f, 1.0f, 2.0f, 3.0f, inf};
  std::mt19937 rng(17);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t k = rng() % 5;
    const int floor_kind = static_cast<int>(rng() % 3);  // none, 1.0, NaN
    const float floor = floor_kind == 1 ? 1.0f : nan;
    const bool floor_first = rng() % 2 == 0;
    const std::uint32_t floor_at = floor_first ? 1 : 1 + rng() % 30;  // the doc it comes before
    bool has_floor = false;
    TopKCollector c(k);
    const auto passes_floor = [&](float score) {
      return !has_floor || rank_key(score) > rank_key(floor);
    };
    const auto best_first = [](std::vector<Hit> hits) {
      std::stable_sort(hits.begin(), hits.end(), better_hit);
      return hits;
    };
    std::vector<Hit> pool;  // the hits the heap can hold: its best k are the heap
    Admission previous = c.admission();
    for (std::uint32_t doc = 1; doc <= 30; ++doc) {
      if (floor_kind != 0 && doc == floor_at) {
        c.set_floor(floor);
        has_floor = true;
        pool = best_first(pool);
        pool.resize(std::min<std::size_t>(pool.size(), k));
      }
      const Admission now = c.admission();
      if (!previous.open()) {
        EXPECT_FALSE(now.open());
        EXPECT_GE(now.bar, previous.bar);
      }
      for (const float probe : VALUES) {
        auto model = pool;
        model.push_back({doc, probe});
        model = best_first(model);
        const auto at =
            std::find_if(model.begin(), model.end(), [&](const Hit& h) { return h.doc == doc; });
        const bool enters =
            passes_floor(probe) && static_cast<std::uint64_t>(at - model.begin()) < k;
        EXPECT_EQ(now.admits(probe), enters) << doc << " " << probe;
        // The one-comparison test passes every hit that enters, and else only NaN scores.
        if (now.may_admit(probe) != enters) {
          EXPECT_TRUE(!enters && std::isnan(probe)) << doc << " " << probe;
        }
      }
      const float score = VALUES[rng() % std::size(VALUES)];
      c.collect(doc, score);
      if (passes_floor(score)) pool.push_back({doc, score});
      previous = now;
    }
  }
}

TEST(TopKCollector, PopMinKeepsHeapOrder) {
  std::mt19937 rng(5);
  TopKCollector c(std::numeric_limits<std::uint64_t>::max());
  for (std::uint32_t d = 0; d < 200; ++d) c.collect(d, static_cast<float>(rng() % 10));
  Hit previous{0, -1.0f};
  while (c.size() > 0) {
    const Hit root = c.heap().front();
    EXPECT_FALSE(worse_hit(root, previous));  // roots come out worst first
    previous = root;
    c.pop_min();
  }
}

TEST(TopKCollector, HugeLimits) {
  for (std::uint64_t k : {std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max(),
                          std::numeric_limits<std::uint64_t>::max() - 1}) {
    SCOPED_TRACE(k);
    TopKCollector c(k, 3);
    for (std::uint32_t d = 0; d < 1000; ++d) c.collect(d, static_cast<float>(d % 7));
    EXPECT_EQ(c.size(), 1000u);
    auto out = std::move(c).into_sorted_vec();
    EXPECT_EQ(out.front(), (Hit{6, 6.0f}));
    EXPECT_EQ(out.back(), (Hit{994, 0.0f}));
  }
}

TEST(Scorer, CollectAllVisitsEveryMatch) {
  auto s = VectorScorer::make({3, 8, 9}, 1.0f);
  TopKCollector none(0);
  s->collect_all(none);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(s->doc(), TERMINATED);  // limit 0 still walks every match
  EXPECT_EQ(s->advances(), 3u);

  auto t = VectorScorer::make({3, 8, 9}, 1.0f);
  TopKCollector two(2);
  t->collect_all(two);
  EXPECT_EQ(std::move(two).into_sorted_vec(), (std::vector<Hit>{{3, 1.0f}, {8, 1.0f}}));

  EmptyScorer empty;
  TopKCollector c(5);
  empty.collect_all(c);
  EXPECT_EQ(c.size(), 0u);
}

}  // namespace
}  // namespace kavori

// The block kernels of the term evaluation against scalar loops over plain arrays: the
// merge of two ascending doc arrays, the exclusion of one by another, and (with SSE2) the
// four-by-four comparison and the lane lists. Arrays are exactly as long as their docs, so
// a read past the bounds a kernel is given shows under the sanitizers.

#include "query/term_eval/block_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kavori::term_eval {
namespace {

// Ascending docs: `n` of them with gaps of 1 to `max_gap` from `start`.
std::vector<std::uint32_t> ascending(std::mt19937& rng, std::size_t n, std::uint32_t start,
                                     std::uint32_t max_gap) {
  std::vector<std::uint32_t> docs;
  std::uint32_t d = start;
  for (std::size_t k = 0; k < n; ++k) {
    d += 1 + rng() % max_gap;
    docs.push_back(d);
  }
  return docs;
}

struct Shape {
  const char* name;
  std::size_t max_len;
  std::uint32_t gap_a;
  std::uint32_t gap_b;
};

// Dense overlaps, sparse ones, one array far denser than the other, runs longer than a
// block (more matches than MERGE_RUN), and arrays too short for a four.
constexpr Shape SHAPES[] = {
    {"dense", 140, 2, 2}, {"sparse", 140, 8, 8}, {"lopsided", 140, 1, 16},
    {"long", 600, 1, 1},  {"short", 6, 3, 3},
};

// The scalar merge from (i, j) until one array is passed: the positions where they agree,
// where it ends, and whether its last step was a match.
struct MergeModel {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::size_t i;
  std::size_t j;
  bool last_match = false;
};

MergeModel scalar_merge(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                        std::size_t i, std::size_t j) {
  MergeModel m;
  while (i < a.size() && j < b.size()) {
    m.last_match = a[i] == b[j];
    if (m.last_match) m.matches.emplace_back(i, j);
    const bool step_a = a[i] <= b[j];
    const bool step_b = b[j] <= a[i];
    i += step_a;
    j += step_b;
  }
  m.i = i;
  m.j = j;
  return m;
}

TEST(BlockKernels, MergeRunsFindTheScalarMerge) {
  std::mt19937 rng(31);
  for (const Shape& shape : SHAPES) {
    SCOPED_TRACE(shape.name);
    for (int round = 0; round < 300; ++round) {
      const auto a = ascending(rng, 1 + rng() % shape.max_len, rng() % 4, shape.gap_a);
      const auto b = ascending(rng, 1 + rng() % shape.max_len, rng() % 4, shape.gap_b);
      const std::size_t i0 = rng() % a.size();
      const std::size_t j0 = rng() % b.size();
      const MergeModel want = scalar_merge(a, b, i0, j0);
      // The runs as the two-must merge takes them, until one array is passed.
      std::vector<std::pair<std::size_t, std::size_t>> got;
      std::size_t i = i0;
      std::size_t j = j0;
      bool last_match = false;
      std::array<std::uint32_t, MERGE_RUN> at_a;
      std::array<std::uint32_t, MERGE_RUN> at_b;
      do {
        const std::size_t k = merge_run(a.data(), b.data(), i, j, a.size(), b.size(), at_a.data(),
                                        at_b.data(), last_match);
        ASSERT_LE(k, MERGE_RUN);
        for (std::size_t m = 0; m < k; ++m) got.emplace_back(at_a[m], at_b[m]);
      } while (i < a.size() && j < b.size());
      EXPECT_EQ(got, want.matches) << round;
      EXPECT_EQ(i, want.i) << round;
      EXPECT_EQ(j, want.j) << round;
      EXPECT_EQ(last_match, want.last_match) << round;
    }
  }
}

TEST(BlockKernels, MergeStepsTakeExactlyTheirSteps) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    const auto a = ascending(rng, 1 + rng() % 40, 0, 3);
    const auto b = ascending(rng, 1 + rng() % 40, 0, 3);
    const std::size_t steps = rng() % (std::min(a.size(), b.size()) + 1);
    // The model: the same steps one at a time.
    std::size_t mi = 0;
    std::size_t mj = 0;
    bool model_last = false;
    std::vector<std::pair<std::size_t, std::size_t>> want;
    for (std::size_t s = 0; s < steps; ++s) {
      model_last = a[mi] == b[mj];
      if (model_last) want.emplace_back(mi, mj);
      const bool step_a = a[mi] <= b[mj];
      const bool step_b = b[mj] <= a[mi];
      mi += step_a;
      mj += step_b;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    bool last_match = false;
    std::vector<std::uint32_t> at_a(steps + 1);
    std::vector<std::uint32_t> at_b(steps + 1);
    const std::size_t k =
        merge_steps(a.data(), b.data(), i, j, steps, at_a.data(), at_b.data(), last_match);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (std::size_t m = 0; m < k; ++m) got.emplace_back(at_a[m], at_b[m]);
    EXPECT_EQ(got, want) << round;
    EXPECT_EQ(i, mi) << round;
    EXPECT_EQ(j, mj) << round;
    if (steps > 0) {
      EXPECT_EQ(last_match, model_last) << round;
    }
  }
}

// The scalar walk of the must docs of `a` from i against the must-not docs of `x` from q,
// as the must-not cursor's seeks to each must doc move it, until one array is passed: the
// positions kept and where it ends.
struct ExclusionModel {
  std::vector<std::size_t> kept;
  std::size_t i;
  std::size_t q;
};

ExclusionModel scalar_exclusion(const std::vector<std::uint32_t>& a,
                                const std::vector<std::uint32_t>& x, std::size_t i, std::size_t q) {
  ExclusionModel m;
  while (i < a.size() && q < x.size()) {
    if (a[i] < x[q]) {
      m.kept.push_back(i++);
    } else if (a[i] == x[q]) {
      ++i;
    } else {
      ++q;
    }
  }
  m.i = i;
  m.q = q;
  return m;
}

TEST(BlockKernels, ExclusionRunsFindTheScalarWalk) {
  std::mt19937 rng(103);
  for (const Shape& shape : SHAPES) {
    SCOPED_TRACE(shape.name);
    for (int round = 0; round < 300; ++round) {
      const auto a = ascending(rng, 1 + rng() % shape.max_len, rng() % 4, shape.gap_a);
      const auto x = ascending(rng, 1 + rng() % shape.max_len, rng() % 4, shape.gap_b);
      const std::size_t i0 = rng() % a.size();
      const std::size_t q0 = rng() % x.size();
      const ExclusionModel want = scalar_exclusion(a, x, i0, q0);
      std::vector<std::size_t> got;
      std::size_t i = i0;
      std::size_t q = q0;
      std::array<std::uint32_t, MERGE_RUN> kept;
      do {
        const std::size_t k =
            exclusion_run(a.data(), x.data(), i, q, a.size(), x.size(), kept.data());
        ASSERT_LE(k, MERGE_RUN);
        got.insert(got.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k));
      } while (i < a.size() && q < x.size());
      EXPECT_EQ(got, want.kept) << round;
      EXPECT_EQ(i, want.i) << round;
      EXPECT_EQ(q, want.q) << round;
    }
  }
}

#if KV_POSTINGS_SSE2
TEST(BlockKernels, FourByFourFindsEveryEqualLane) {
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    // Values from a small range, so that lanes often agree, some more than once.
    std::array<std::uint32_t, 4> x;
    std::array<std::uint32_t, 4> y;
    for (auto& v : x) v = rng() % 6;
    for (auto& v : y) v = rng() % 6;
    unsigned want_x = 0;
    unsigned want_y = 0;
    for (unsigned l = 0; l < 4; ++l) {
      for (unsigned m = 0; m < 4; ++m) {
        if (x[l] == y[m]) {
          want_x |= 1u << l;
          want_y |= 1u << m;
        }
      }
    }
    const FourByFour equal(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x.data())),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(y.data())));
    EXPECT_EQ(equal.in_x(), want_x) << round;
    EXPECT_EQ(equal.in_y(), want_y) << round;
  }
}

TEST(BlockKernels, LaneListsStoreTheSetLanesInOrder) {
  for (unsigned mask = 0; mask < 16; ++mask) {
    SCOPED_TRACE(std::to_string(mask));
    std::array<std::uint32_t, 4> out{};
    const std::size_t n = store_lanes(out.data(), 100, mask);
    EXPECT_EQ(n, static_cast<std::size_t>(std::popcount(mask)));
    std::vector<std::uint32_t> want;
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
      if (mask & (1u << lane)) want.push_back(100 + lane);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
              want);
  }
}
#endif

}  // namespace
}  // namespace kavori::term_eval

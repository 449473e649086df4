// The RaBitQ codebook built from the ChaCha12 generator (values pinned by
// tests/util/chacha_reference.py).

#include "structures/vector/quantization/rabitq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "support/test_util.h"

// The largest single allocation made while `g_track` is set: shows that a dimension beyond
// the cap is refused before anything is reserved.
#include "support/alloc_tracker.h"

namespace kavori {
namespace {

TEST(RaBitQCodebook, SignsAndPermutationFromTheSeed) {
  struct Case {
    std::uint64_t dim;
    std::uint64_t seed;
    std::vector<std::int8_t> signs;
    std::vector<std::uint32_t> perm;
  };
  const Case cases[] = {
      {0, 42, {}, {}},
      {1, 42, {-1}, {0}},  // the first word of seed 42 has its top bit clear
      {8, 42, {-1, 1, -1, 1, 1, 1, 1, -1}, {5, 6, 4, 1, 2, 3, 0, 7}},
      {16,
       0,
       {1, 1, 1, 1, 1, -1, 1, 1, 1, -1, -1, 1, -1, -1, 1, 1},
       {8, 15, 3, 6, 4, 5, 13, 0, 1, 2, 14, 10, 12, 7, 11, 9}},
      // 20 signs and 19 draws: the shuffle crosses into the generator's third block.
      {20,
       42,
       {-1, 1, -1, 1, 1, 1, 1, -1, 1, -1, 1, -1, -1, 1, -1, 1, 1, -1, -1, -1},
       {4, 3, 7, 11, 2, 6, 0, 18, 12, 19, 14, 15, 1, 9, 5, 13, 8, 10, 17, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dim);
    const RaBitQConfig config{c.dim, 3, c.seed};
    auto cb = make_rabitq_codebook(config);
    ASSERT_OK(cb);
    EXPECT_EQ(cb->config, config);
    EXPECT_EQ(cb->random_signs, c.signs);
    EXPECT_EQ(cb->random_perm, c.perm);
  }
}

TEST(RaBitQCodebook, DeterministicApartFromVersion) {
  const RaBitQConfig config{300, 4, 7};
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  auto a = make_rabitq_codebook(config);
  auto b = make_rabitq_codebook(config);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_GE(a->version, before);
  EXPECT_LE(a->version, b->version);
  b->version = a->version;
  EXPECT_EQ(*a, *b);
  // A permutation of 0..dim-1, and only +1 / -1 signs.
  auto sorted = a->random_perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  for (auto s : a->random_signs) ASSERT_TRUE(s == 1 || s == -1);
  // Another seed, other content.
  auto c = make_rabitq_codebook({300, 4, 8});
  ASSERT_OK(c);
  EXPECT_NE(c->random_perm, a->random_perm);
}

TEST(RaBitQCodebook, RefusesDimensionsBeyondTheCap) {
  for (std::uint64_t dim : {MAX_RABITQ_DIM + 1, std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    SCOPED_TRACE(dim);
    g_largest = 0;
    g_track = true;
    auto cb = make_rabitq_codebook({dim, 4, 42});
    g_track = false;
    ASSERT_FALSE(cb);
    EXPECT_EQ(cb.error().kind, IoErrorKind::InvalidInput);
    EXPECT_LT(g_largest.load(), 256u);
  }
  auto at_cap = make_rabitq_codebook({MAX_RABITQ_DIM, 4, 42});
  ASSERT_OK(at_cap);
  EXPECT_EQ(at_cap->random_perm.size(), MAX_RABITQ_DIM);
}

}  // namespace
}  // namespace kavori

/*
 * Tests TieredMergePolicy and IndexConfig. The policy tests cover how tier_of places a document
 * count into a tier, how find_merges proposes merge candidates per tier, and how the policy prints
 * and clones itself. Segments come from the helpers below with ids s0, s1, … in input order, so
 * each expected candidate is written as the input positions it should hold, in the order
 * find_merges returns them. Each table case builds a fresh policy, so settings changed for one
 * case do not carry into the next.
 */
#include "index/merge_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "index/config.h"

namespace kavori {
namespace {

// Built with append: g++ 12 warns falsely (-Wrestrict) on "s" + std::to_string(n).
std::string id(int n) {
  std::string s = "s";
  s += std::to_string(n);
  return s;
}

// Builds one SegmentInfo per count and names the i-th one s<i>, so expectations can refer to
// segments by input position; the third member is left at 0.
std::vector<SegmentInfo> segments(const std::vector<std::uint32_t>& counts) {
  std::vector<SegmentInfo> out;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    out.push_back(SegmentInfo{id(static_cast<int>(i)), counts[i], 0});
  }
  return out;
}

// Turns positions into the matching segment ids: ids({1, 9}) gives {"s1", "s9"}.
std::vector<std::string> ids(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(id(n));
  return out;
}

TEST(TieredMergePolicy, TierBoundaries) {
  const TieredMergePolicy policy;
  // tier_of takes the natural logarithm of the factor as an argument; it is computed once here
  // from the default policy's factor.
  const double ln_factor = std::log(policy.tier_factor);
  struct Case {
    std::uint32_t num_docs;
    std::uint64_t tier;
  };
  // With the defaults (factor 10, floor 1000), counts up to the floor sit in tier 0 and tier 1
  // starts just past it, at 1001. The exact powers pin down where the logarithm quotient rounds:
  // 10000, 100000, 10000000 and 100000000 each open a new tier, but 1000000 stays in tier 3 and
  // 1000000000 in tier 6.
  const Case CASES[] = {
      {0, 0},       {1, 0},        {1000, 0},      {1001, 1},       {9999, 1},
      {10000, 2},   {99999, 2},    {100000, 3},    {999999, 3},     {1000000, 3},
      {1000001, 4}, {10000000, 5}, {100000000, 6}, {1000000000, 6}, {4294967295u, 7},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.num_docs);
    EXPECT_EQ(policy.tier_of(c.num_docs, ln_factor), c.tier);
  }
}

TEST(TieredMergePolicy, OddSettingsNeverOverflow) {
  const auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    double tier_factor;
    std::uint32_t tier_floor;
    std::uint32_t num_docs;
    std::uint64_t tier;
  };
  // A factor of 1 or a floor of 0 makes the quotient infinite, and the tier saturates at the u64
  // maximum instead of overflowing. An empty segment with floor 0 stays in tier 0. A negative, -0
  // or NaN quotient lands in tier 1.
  const Case CASES[] = {
      {"factor 1: infinite quotient", 1.0, 1000, 5000, MAX},
      {"floor 0: infinite quotient", 10.0, 0, 5, MAX},
      {"floor 0, empty segment", 10.0, 0, 0, 0},
      {"factor below 1: negative quotient", 0.5, 1000, 5000, 1},
      {"factor 0: quotient -0", 0.0, 1000, 5000, 1},
      {"negative factor: NaN", -2.0, 1000, 5000, 1},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    TieredMergePolicy policy;
    policy.tier_factor = c.tier_factor;
    policy.tier_floor = c.tier_floor;
    // The logarithm is taken of this case's own factor. It is 0 for factor 1, -inf for 0 and NaN
    // for -2, which is how each case reaches the quotient its name gives.
    const std::uint64_t tier = policy.tier_of(c.num_docs, std::log(c.tier_factor));
    EXPECT_EQ(tier, c.tier);
    // find_merges must not fail either.
    auto segs = segments(std::vector<std::uint32_t>(12, c.num_docs));
    // Twelve equal segments share one tier, so even under these settings at most one candidate can
    // come out.
    EXPECT_LE(policy.find_merges(segs).size(), 1u);
  }
}

TEST(TieredMergePolicy, FindMerges) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> counts;
    std::vector<std::vector<std::string>> expected;  // candidates, in any order
    std::size_t segments_per_tier = 10;
    std::size_t max_merge_at_once = 10;
  };
  // Ten counts, all in tier 1 under the defaults, in scrambled order. Sorted by count their
  // positions read 1, 9, 3, 4, 5, 2, 6, 7, 8, 0, which is the order every full-tier candidate
  // below is expected in.
  const std::vector<std::uint32_t> tier1 = {9000, 1001, 5000, 2000, 3000,
                                            4000, 6000, 7000, 8000, 1500};
  // The eleventh segment, 9999, is the largest. Only max_merge_at_once (10) segments are taken,
  // smallest first, so it is left out.
  auto eleven_largest_last = tier1;
  eleven_largest_last.push_back(9999);
  auto eleven_tie = tier1;
  eleven_tie.push_back(9000);  // ties with s0: the later one is left out
  // Nine segments of 10 plus one of 1000 at position 3. 1000 equals the floor and is still tier 0,
  // so it comes last in the candidate.
  std::vector<std::uint32_t> tier0(10, 10);
  tier0[3] = 1000;
  // When the eleventh segment (1100) is small, it joins and s0 (9000) drops out. Ten segments of
  // 600000 sum to 6000000, above the default max_merged_docs of 5000000, so none are proposed. In
  // the mixed case the two 20000 segments form a tier of only two and propose nothing.
  // max_merge_at_once below 2 yields nothing. Even with segments_per_tier 1, a tier holding one
  // segment is skipped, so each candidate has at least two segments.
  const Case CASES[] = {
      {"no segment", {}, {}},
      {"one segment", {5}, {}},
      {"ten of tier 1, by count", tier1, {ids({1, 9, 3, 4, 5, 2, 6, 7, 8, 0})}},
      {"eleventh of tier 1 largest", eleven_largest_last, {ids({1, 9, 3, 4, 5, 2, 6, 7, 8, 0})}},
      {"eleventh ties the largest", eleven_tie, {ids({1, 9, 3, 4, 5, 2, 6, 7, 8, 0})}},
      {"eleventh is smallest",
       [&] {
         auto v = tier1;
         v.push_back(1100);
         return v;
       }(),
       {ids({1, 10, 9, 3, 4, 5, 2, 6, 7, 8})}},
      {"nine in a tier", std::vector<std::uint32_t>(9, 2000), {}},
      {"twenty of 600000 exceed the cap", std::vector<std::uint32_t>(20, 600000), {}},
      {"ten of tier 0", tier0, {ids({0, 1, 2, 4, 5, 6, 7, 8, 9, 3})}},
      {"tiers mixed, only full ones propose",
       {2000, 20000, 2000, 20000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000},
       {ids({0, 2, 4, 5, 6, 7, 8, 9, 10, 11})}},
      {"max_merge_at_once 0", tier1, {}, 10, 0},
      {"max_merge_at_once 1", tier1, {}, 10, 1},
      {"max_merge_at_once 2", tier1, {ids({1, 9})}, 10, 2},
      {"segments_per_tier 0", {5, 6}, {ids({0, 1})}, 0, 10},
      {"segments_per_tier 1, lone tiers skipped", {5, 2000, 6}, {ids({0, 2})}, 1, 10},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    TieredMergePolicy policy;
    policy.segments_per_tier = c.segments_per_tier;
    policy.max_merge_at_once = c.max_merge_at_once;
    auto segs = segments(c.counts);
    std::vector<std::vector<std::string>> got;
    // Only ids are compared. The outer list is sorted so candidates from different tiers may
    // arrive in any order, while the order inside each candidate is checked as returned.
    for (auto& m : policy.find_merges(segs)) got.push_back(m.segment_ids);
    auto expected = c.expected;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

TEST(TieredMergePolicy, OneCandidatePerFullTier) {
  std::vector<std::uint32_t> counts;
  // Three full tiers of ten, each with rising counts, so every candidate lists its ids in input
  // order.
  for (int i = 0; i < 10; ++i) counts.push_back(100 + i);    // tier 0
  for (int i = 0; i < 10; ++i) counts.push_back(2000 + i);   // tier 1
  for (int i = 0; i < 10; ++i) counts.push_back(20000 + i);  // tier 2
  auto segs = segments(counts);
  auto merges = TieredMergePolicy().find_merges(segs);
  ASSERT_EQ(merges.size(), 3u);
  // Sorting by id lists puts the tiers in input order, because "s0" < "s10" < "s20" byte by byte.
  std::sort(merges.begin(), merges.end(),
            [](const auto& a, const auto& b) { return a.segment_ids < b.segment_ids; });
  EXPECT_EQ(merges[0].segment_ids, ids({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(merges[1].segment_ids, ids({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(merges[2].segment_ids, ids({20, 21, 22, 23, 24, 25, 26, 27, 28, 29}));
}

TEST(TieredMergePolicy, MaxMergedDocsIsInclusive) {
  TieredMergePolicy policy;
  // Ten segments of 2000 sum to exactly 20000, so the cap is inclusive: one candidate at 20000 and
  // none at 19999.
  policy.max_merged_docs = 20000;
  auto at_cap = segments(std::vector<std::uint32_t>(10, 2000));
  EXPECT_EQ(policy.find_merges(at_cap).size(), 1u);
  policy.max_merged_docs = 19999;
  EXPECT_TRUE(policy.find_merges(at_cap).empty());
  // The sum of the taken counts must not wrap: ten segments near the u32 maximum.
  policy.max_merged_docs = std::numeric_limits<std::uint32_t>::max();
  // Ten times 4294967295 is about 4.29e10. Kept in 32 bits the sum would wrap to 4294967286 and
  // pass this cap.
  auto huge = segments(std::vector<std::uint32_t>(10, 4294967295u));
  EXPECT_TRUE(policy.find_merges(huge).empty());
}

TEST(TieredMergePolicy, DebugTextAndClone) {
  TieredMergePolicy policy;
  // The text lists all five settings with their defaults, and tier_factor prints through
  // append_float, hence 10.0.
  EXPECT_EQ(policy.debug_string(),
            "TieredMergePolicy { segments_per_tier: 10, max_merge_at_once: 10, tier_factor: 10.0, "
            "tier_floor: 1000, max_merged_docs: 5000000 }");
  policy.segments_per_tier = 3;
  policy.max_merge_at_once = 4;
  policy.tier_factor = 2.5;
  policy.tier_floor = 7;
  policy.max_merged_docs = 9;
  // clone_box must give a policy that carries every changed setting; this is checked through its
  // text.
  const auto copy = policy.clone_box();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->debug_string(),
            "TieredMergePolicy { segments_per_tier: 3, max_merge_at_once: 4, tier_factor: 2.5, "
            "tier_floor: 7, max_merged_docs: 9 }");
}

TEST(TieredMergePolicy, FloatText) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values get a trailing .0. Exponent form starts below 0.0001 and at 1e16. -0.0 keeps its
  // sign, and infinity and NaN print as words.
  const Case CASES[] = {
      {10.0, "10.0"},
      {2.5, "2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {123.456, "123.456"},
      {-3.0, "-3.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_float(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(IndexConfig, Defaults) {
  // Only a lower bound is fixed for num_threads; indexing must use the same count, and the policy
  // must print like a default TieredMergePolicy.
  const IndexConfig config = IndexConfig::default_();
  EXPECT_GE(config.num_threads, 1u);
  EXPECT_EQ(config.num_indexing_threads, config.num_threads);
  EXPECT_EQ(config.cache_blocks, 256u);
  EXPECT_EQ(config.num_merge_threads, 1u);
  EXPECT_EQ(config.writer_memory_mb, 32u);
  EXPECT_EQ(config.max_buffered_docs, 100000u);
  EXPECT_FALSE(config.sync_on_commit);
  ASSERT_NE(config.merge_policy, nullptr);
  EXPECT_EQ(config.merge_policy->debug_string(), TieredMergePolicy().debug_string());

  // A reported count of 0 is raised to 1 for both thread settings, while 6 is used as given.
  const IndexConfig none_reported(0);
  EXPECT_EQ(none_reported.num_threads, 1u);
  EXPECT_EQ(none_reported.num_indexing_threads, 1u);
  const IndexConfig six(6);
  EXPECT_EQ(six.num_threads, 6u);
  EXPECT_EQ(six.num_indexing_threads, 6u);
}

}  // namespace
}  // namespace kavori

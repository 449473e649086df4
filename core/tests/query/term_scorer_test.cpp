#include "query/term_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "query/boolean.h"
#include "query/collector.h"
#include "support/byte_builder.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::ByteBuilder;
using Postings = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Expected values below were computed apart from this code, rounding to single precision
// after every operation (and ln computed in double, then rounded).
TEST(Bm25, Idf) {
  struct Case {
    std::uint32_t n, df;
    std::uint32_t expected;  // f32 bits
  };
  // clang-format off
  const Case CASES[] = {
      {10, 1, 0x3FFF07F4},           // ln(9.5 / 1.5 + 1), about 1.99243
      {10, 10, 0x3D3E8BD4},          // df = N: small and positive
      {10, 11, 0xBD36130A},          // df > N: negative
      {3, 7, 0xBF20EC80},
      {0, 0, 0x3F317218},            // ln 2
      {0xFFFFFFFFu, 1, 0x41AE33B3},  // N rounds to 2^32 in f32
      {1000000, 5000, 0x40A98B01},
  };
  // clang-format on
  for (const auto& c : CASES) {
    SCOPED_TRACE(::testing::Message() << c.n << " " << c.df);
    EXPECT_EQ(bits(bm25_idf(c.n, c.df)), c.expected);
  }
}

TEST(Bm25, AverageFieldLength) {
  const FieldStats plain{10, 4};
  const FieldStats no_docs{10, 0};
  const FieldStats huge{(std::uint64_t{1} << 53) + 1, 3};  // each side rounds to f32 first
  EXPECT_EQ(average_field_length(&plain), 2.5f);
  EXPECT_EQ(average_field_length(&no_docs), 0.0f);
  EXPECT_EQ(average_field_length(nullptr), 0.0f);
  EXPECT_EQ(bits(average_field_length(&huge)), 0x592AAAABu);
}

TEST(Bm25, Score) {
  const float idf = bm25_idf(10, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint32_t tf;
    float avg_len;
    std::uint32_t expected;
  };
  // clang-format off
  const Case CASES[] = {
      {1, 1.0f, bits(idf)},  // (2.2 * 1) / ((1 * 0.75 + 0.25) * 1.2 + 1) = 1, times idf
      {0, 2.5f, 0x00000000},
      {2, 2.5f, 0x4039C8C3},
      {63, 2.5f, 0x404D8E2F},    // last table entry
      {64, 2.5f, 0x404D910C},    // first computed per posting
      {1000, 2.5f, 0x404E3AC9},
      {3, 0.0f, 0x400C4460},     // no statistics: the average counts as 1
      {3, nan, 0x400C4460},
      {7, 0.5f, 0x40106481},     // below 1: counts as 1
  };
  // clang-format on
  for (const auto& c : CASES) {
    SCOPED_TRACE(::testing::Message() << c.tf << " " << c.avg_len);
    const Bm25Weight w(idf, c.avg_len);
    EXPECT_EQ(bits(w.score(c.tf)), c.expected);
    EXPECT_EQ(bits(w.bm25(static_cast<float>(c.tf))), c.expected);
  }
  // A negative idf (df > N) gives negative scores.
  EXPECT_EQ(bits(Bm25Weight(bm25_idf(10, 11), 1.0f).score(2)), 0xBD43659Au);
  // The table (filled several frequencies at a time) holds the bits of the scalar steps.
  const float inf = std::numeric_limits<float>::infinity();
  for (const float t_idf : {idf, -0.3f, 0.0f, inf, nan, 1e-30f}) {
    for (const float avg : {0.0f, 1.0f, 2.5f, 37.3f, 1e30f, inf, nan}) {
      const Bm25Weight w(t_idf, avg);
      for (std::uint32_t tf = 0; tf < Bm25Weight::SCORE_TABLE_LEN; ++tf) {
        ASSERT_EQ(bits(w.score(tf)), bits(w.bm25(static_cast<float>(tf))))
            << t_idf << " " << avg << " " << tf;
      }
    }
  }
}

// The pruning bound dominates every score it is given for, over extreme statistics; it is
// given only where the idf and the bound are normal floats.
TEST(Bm25, MaxScoreBoundsEveryScore) {
  using limits = std::numeric_limits<float>;
  const float IDFS[] = {limits::denorm_min(), limits::min(), 1e-30f, 1.0f, 1e30f, limits::max()};
  const float AVG_LENS[] = {0.0f, limits::denorm_min(), 1.0f, 1e30f, limits::infinity()};
  const std::uint32_t TFS[] = {0, 1, 2, 1u << 31, 0xFFFFFFFFu};
  for (const float idf : IDFS) {
    for (const float avg_len : AVG_LENS) {
      SCOPED_TRACE(::testing::Message() << "idf " << idf << ", average length " << avg_len);
      const Bm25Weight w(idf, avg_len);
      const std::optional<double> bound = w.max_score();
      // A subnormal idf rounds scores far beyond any relative margin; FLT_MAX makes the
      // scores of large frequencies overflow.
      const bool expected = idf != limits::denorm_min() && idf != limits::max();
      EXPECT_EQ(bound.has_value(), expected);
      if (!bound) continue;
      EXPECT_GE(*bound, static_cast<double>(limits::min()));
      EXPECT_LE(*bound, static_cast<double>(limits::max()));
      for (const std::uint32_t tf : TFS) {
        EXPECT_GE(*bound, static_cast<double>(w.score(tf))) << "tf " << tf;
      }
      for (std::uint32_t tf = 0; tf < Bm25Weight::SCORE_TABLE_LEN; ++tf) {
        EXPECT_GE(*bound, static_cast<double>(w.score(tf))) << "tf " << tf;
      }
    }
  }
  // Scores that can be negative or not numbers have no bound.
  for (const float idf :
       {0.0f, -1.0f, limits::infinity(), limits::quiet_NaN(), -limits::denorm_min()}) {
    EXPECT_FALSE(Bm25Weight(idf, 1.0f).max_score().has_value()) << idf;
  }
}

TEST(TermScorer, Cursor) {
  Postings p;
  for (std::uint32_t i = 0; i < 300; ++i) p.emplace_back(3 * i + 1, 1 + i % 5);
  const auto list = BlockPostingList::from_postings(p);
  TermScorer s(list.iterator(), 1.0f, 1.0f);

  EXPECT_EQ(s.doc(), 1u);
  EXPECT_EQ(s.seek(0), 1u);  // at or below the current doc: no move
  EXPECT_EQ(s.seek(1), 1u);
  EXPECT_EQ(s.advance(), 4u);
  EXPECT_EQ(s.seek(5), 7u);
  EXPECT_EQ(s.seek(3 * 200 + 1), 601u);  // across blocks
  EXPECT_EQ(s.score(), Bm25Weight(1.0f, 1.0f).score(1 + 200 % 5));
  EXPECT_EQ(s.seek(4), 601u);
  EXPECT_EQ(s.seek(3 * 299 + 1), 898u);
  EXPECT_EQ(s.advance(), TERMINATED);
  EXPECT_EQ(s.doc(), TERMINATED);
  EXPECT_EQ(s.score(), 0.0f);
  EXPECT_EQ(s.advance(), TERMINATED);
  EXPECT_EQ(s.seek(5), TERMINATED);

  TermScorer past(list.iterator(), 1.0f, 1.0f);
  EXPECT_EQ(past.seek(899), TERMINATED);  // above the last doc
  EXPECT_EQ(past.doc(), TERMINATED);

  TermScorer none(BlockPostingList::from_postings({}).iterator(), 1.0f, 1.0f);
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.size_hint(), 0u);
}

TEST(TermScorer, CollectAllMatchesThePlainLoop) {
  std::mt19937 rng(11);
  Postings p;
  for (std::uint32_t d = 0; d < 2000; d += 1 + rng() % 5) p.emplace_back(d, rng() % 100);
  const auto list = BlockPostingList::from_postings(p);
  const float idf = bm25_idf(10000, list.doc_count());
  for (std::uint64_t k : {0, 1, 10, 5000}) {
    SCOPED_TRACE(k);
    TermScorer fast(list.iterator(), idf, 3.5f);
    TopKCollector a(k);
    fast.collect_all(a);
    TermScorer plain(list.iterator(), idf, 3.5f);
    TopKCollector b(k);
    for (std::uint32_t d = plain.doc(); d != TERMINATED; d = plain.advance()) {
      b.collect(d, plain.score());
    }
    EXPECT_EQ(fast.doc(), TERMINATED);
    EXPECT_EQ(std::move(a).into_sorted_vec(), std::move(b).into_sorted_vec());
  }
}

// A serialised posting list whose blocks hold the raw (doc value, tf) pairs given, with
// skip entries as given: anything a damaged `.post` range may hold.
struct RawBlock {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // first value is the doc
  std::uint32_t first_doc, last_doc;
};

BlockPostingList raw_list(const std::vector<RawBlock>& blocks) {
  ByteBuilder data;
  std::vector<std::uint32_t> offsets;
  for (const auto& b : blocks) {
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    data.vint(b.pairs.size());
    for (auto [v, tf] : b.pairs) data.vint(v).vint(tf);
  }
  ByteBuilder out;
  out.u32_le(100).u32_le(static_cast<std::uint32_t>(blocks.size()));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    out.u32_le(blocks[i].first_doc).u32_le(blocks[i].last_doc).u32_le(offsets[i]);
  }
  out.u32_le(static_cast<std::uint32_t>(data.size())).raw(data.bytes());
  auto list = BlockPostingList::deserialize(out.bytes());
  EXPECT_TRUE(list.has_value());
  return list ? std::move(*list) : BlockPostingList();
}

constexpr std::uint32_t MINUS_10 = 0xFFFFFFF6u;  // a wrapping delta that steps back

const std::vector<std::pair<const char*, std::vector<RawBlock>>>& damaged_lists() {
  // clang-format off
  static const std::vector<std::pair<const char*, std::vector<RawBlock>>> LISTS = {
      {"blocks decrease",
       {{{{50, 1}, {10, 1}, {10, 1}}, 50, 70},
        {{{10, 2}, {10, 2}}, 10, 20},
        {{{5, 1}, {1, 1}}, 5, 6}}},
      {"docs decrease inside a block",
       {{{{50, 1}, {MINUS_10, 1}, {30, 1}, {MINUS_10, 1}}, 50, 60},
        {{{80, 1}, {5, 1}}, 80, 85}}},
      {"skip entries lie",
       {{{{40, 1}, {1, 1}}, 0, 1000},
        {{{10, 1}, {1, 1}}, 0, 2000},
        {{{60, 1}, {1, 1}}, 0, 3000}}},
      {"skip entries descend",
       {{{{5, 1}, {5, 1}}, 900, 950},
        {{{30, 1}, {5, 1}}, 500, 600},
        {{{1, 1}, {1, 1}}, 0, 10}}},
  };
  // clang-format on
  return LISTS;
}

void expect_ascending_and_finite(Scorer& s, std::size_t bound) {
  std::uint32_t last = 0;
  std::size_t steps = 0;
  for (std::uint32_t d = s.doc(); d != TERMINATED; d = s.advance()) {
    if (steps > 0) {
      ASSERT_GT(d, last);
    }
    last = d;
    ASSERT_LE(++steps, bound);
  }
}

// Damaged lists give fewer postings, never a repeated doc, a step back or an endless loop:
// walked alone, sought at random, and under must and must-not clauses.
TEST(TermScorer, DamagedListsEnd) {
  std::mt19937 rng(3);
  Postings sound;
  for (std::uint32_t d = 0; d < 200; d += 2) sound.emplace_back(d, 1);
  const auto sound_list = BlockPostingList::from_postings(sound);
  for (const auto& [name, blocks] : damaged_lists()) {
    SCOPED_TRACE(name);
    const auto list = raw_list(blocks);
    {
      TermScorer s(list.iterator(), 1.0f, 1.0f);
      expect_ascending_and_finite(s, 16);
    }
    for (int round = 0; round < 50; ++round) {
      TermScorer s(list.iterator(), 1.0f, 1.0f);
      std::uint32_t last = s.doc();
      for (int i = 0; i < 20 && last != TERMINATED; ++i) {
        const std::uint32_t target = rng() % 120;
        if (rng() % 2) {
          const std::uint32_t d = s.seek(target);
          ASSERT_GE(d, std::max(last, target));
          last = d;
        } else {
          const std::uint32_t d = s.advance();
          ASSERT_GT(d, last);
          last = d;
        }
      }
    }
    for (int shape = 0; shape < 3; ++shape) {
      BooleanScorer::Scorers must, must_not;
      must.push_back(std::make_unique<TermScorer>(list.iterator(), 1.0f, 1.0f));
      if (shape == 1)
        must.push_back(std::make_unique<TermScorer>(sound_list.iterator(), 1.0f, 1.0f));
      if (shape == 2) {
        must.front() = std::make_unique<TermScorer>(sound_list.iterator(), 1.0f, 1.0f);
        must_not.push_back(std::make_unique<TermScorer>(list.iterator(), 1.0f, 1.0f));
      }
      BooleanScorer b(std::move(must), {}, std::move(must_not));
      expect_ascending_and_finite(b, 200);
      TopKCollector c(10);
      b.collect_all(c);
    }
  }
}

}  // namespace
}  // namespace kavori

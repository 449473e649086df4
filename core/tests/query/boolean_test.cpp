#include "query/boolean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "query/collector.h"
#include "support/vector_scorer.h"

namespace kavori {
namespace {

using testing::VectorScorer;
using Docs = std::vector<std::uint32_t>;
using Lists = std::vector<Docs>;

// A clause list: the docs of each clause, and the score every posting of clause i carries.
// Scores are distinct powers of two so that any sum names the clauses that contributed.
BooleanScorer::Scorers scorers(const Lists& lists, float first_score) {
  BooleanScorer::Scorers out;
  float s = first_score;
  for (const auto& docs : lists) {
    out.push_back(VectorScorer::make(docs, s));
    s *= 2.0f;
  }
  return out;
}

BooleanScorer make_boolean(const Lists& must, const Lists& should, const Lists& must_not) {
  return BooleanScorer(scorers(must, 1.0f), scorers(should, 1024.0f), scorers(must_not, 0.5f));
}

std::vector<Hit> drain(Scorer& s) {
  std::vector<Hit> out;
  for (std::uint32_t d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back({d, s.score()});
  return out;
}

// The meaning of a boolean query, evaluated document by document: must clauses all
// contain it (or, without must clauses, a should clause does), no must-not clause does;
// the score adds the must clauses' scores, then those of the should clauses that contain it.
std::vector<Hit> brute_force(const Lists& must, const Lists& should, const Lists& must_not,
                             std::uint32_t max_doc) {
  auto has = [](const Docs& d, std::uint32_t doc) {
    return std::binary_search(d.begin(), d.end(), doc);
  };
  std::vector<Hit> out;
  if (must.empty() && should.empty()) return out;
  for (std::uint32_t doc = 0; doc <= max_doc; ++doc) {
    bool ok = true;
    if (!must.empty()) {
      for (const auto& d : must) ok = ok && has(d, doc);
    } else {
      ok = std::any_of(should.begin(), should.end(), [&](const Docs& d) { return has(d, doc); });
    }
    for (const auto& d : must_not) ok = ok && !has(d, doc);
    if (!ok) continue;
    float score = 0.0f;
    float s = 1.0f;
    for (const auto& d : must) {
      if (has(d, doc)) score += s;
      s *= 2.0f;
    }
    s = 1024.0f;
    for (const auto& d : should) {
      if (has(d, doc)) score += s;
      s *= 2.0f;
    }
    out.push_back({doc, score});
  }
  return out;
}

TEST(BooleanScorer, MustClausesWithMustNot) {
  auto a = VectorScorer::make({1, 4, 7, 9}, 1.5f);
  auto b = VectorScorer::make({4, 9, 12}, 2.25f);
  auto* first = a.get();
  BooleanScorer::Scorers must;
  must.push_back(std::move(a));
  must.push_back(std::move(b));
  BooleanScorer::Scorers must_not;
  must_not.push_back(VectorScorer::make({9}));
  BooleanScorer s(std::move(must), {}, std::move(must_not));

  ASSERT_EQ(s.doc(), 4u);
  EXPECT_EQ(s.score(), 1.5f + 2.25f);
  // At 9 the must-not clause rejects the candidate, the must scorers advance, the first
  // runs out and the search ends.
  EXPECT_EQ(s.advance(), TERMINATED);
  EXPECT_EQ(first->doc(), TERMINATED);
  EXPECT_EQ(s.doc(), TERMINATED);
  EXPECT_EQ(s.advance(), TERMINATED);
}

TEST(BooleanScorer, ShouldClausesWithMustNot) {
  auto a = VectorScorer::make({2, 5}, 1.0f);
  auto b = VectorScorer::make({5, 8}, 2.0f);
  auto* pa = a.get();
  auto* pb = b.get();
  BooleanScorer::Scorers should;
  should.push_back(std::move(a));
  should.push_back(std::move(b));
  BooleanScorer::Scorers must_not;
  must_not.push_back(VectorScorer::make({5}));
  BooleanScorer s({}, std::move(should), std::move(must_not));

  EXPECT_EQ(drain(s), (std::vector<Hit>{{2, 1.0f}, {8, 2.0f}}));
  // At the rejected candidate 5 both should scorers are sought to 6.
  EXPECT_EQ(pa->seek_targets(), Docs{6});
  EXPECT_EQ(pb->seek_targets(), Docs{6});
}

TEST(BooleanScorer, Matches) {
  struct Case {
    const char* name;
    Lists must, should, must_not;
  };
  const Case CASES[] = {
      {"no clauses", {}, {}, {}},
      {"must-not only", {}, {}, {{1, 2, 3}}},
      {"empty must clause", {{}, {1, 2}}, {}, {}},
      {"one must", {{0, 3, 9}}, {}, {}},
      {"two must", {{1, 3, 5, 7, 9}, {2, 3, 4, 9, 10}}, {}, {}},
      {"three must", {{1, 2, 3, 8, 20}, {2, 3, 8, 20}, {0, 3, 20, 21}}, {}, {}},
      {"two should", {}, {{1, 4, 6}, {2, 4, 7}}, {}},
      {"should with empty clause", {}, {{}, {5}}, {}},
      {"must and must-not on one list", {{1, 5, 9}}, {}, {{1, 5, 9}}},
      {"should beside must", {{1, 3, 5, 7}}, {{0, 3, 4, 7, 8}, {5, 6, 7}}, {}},
      {"should ahead of the first match", {{6, 9}}, {{7, 9}}, {}},
      {"should beside rejected match", {{2, 4, 6}}, {{2, 4, 6}}, {{4}}},
      {"must-not at document 0", {}, {{0, 1}}, {{0}}},
      {"must-not beyond the matches", {{1, 2}}, {}, {{3, 4}}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    BooleanScorer s = make_boolean(c.must, c.should, c.must_not);
    EXPECT_EQ(drain(s), brute_force(c.must, c.should, c.must_not, 30));
  }
}

TEST(BooleanScorer, SeekNeverMovesBackwards) {
  BooleanScorer s = make_boolean({{1, 4, 7, 9, 12}, {4, 7, 9, 12}}, {{7}}, {{9}});
  ASSERT_EQ(s.doc(), 4u);
  EXPECT_EQ(s.seek(0), 4u);
  EXPECT_EQ(s.seek(4), 4u);
  EXPECT_EQ(s.seek(5), 7u);
  EXPECT_EQ(s.score(), 1.0f + 2.0f + 1024.0f);
  EXPECT_EQ(s.seek(3), 7u);
  EXPECT_EQ(s.seek(8), 12u);  // 9 is excluded
  EXPECT_EQ(s.seek(13), TERMINATED);
  EXPECT_EQ(s.seek(1), TERMINATED);
  EXPECT_EQ(s.doc(), TERMINATED);
}

TEST(BooleanScorer, SizeHint) {
  auto hinted = [](std::vector<std::uint32_t> hints) {
    BooleanScorer::Scorers out;
    for (std::uint32_t h : hints) {
      out.push_back(std::make_unique<VectorScorer>(std::vector<VectorScorer::Posting>{},
                                                   VectorScorer::Seek::FromCurrent, h));
    }
    return out;
  };
  EXPECT_EQ(BooleanScorer(hinted({7, 3, 9}), hinted({100}), hinted({1})).size_hint(), 3u);
  EXPECT_EQ(BooleanScorer({}, hinted({7, 3}), hinted({1})).size_hint(), 10u);
  EXPECT_EQ(BooleanScorer({}, hinted({0xFFFFFFFFu, 2}), {}).size_hint(), 1u);  // wraps
  EXPECT_EQ(BooleanScorer({}, {}, hinted({5})).size_hint(), 0u);
}

Docs random_docs(std::mt19937& rng, std::uint32_t max_doc, double density) {
  Docs d;
  std::bernoulli_distribution keep(density);
  for (std::uint32_t i = 0; i <= max_doc; ++i) {
    if (keep(rng)) d.push_back(i);
  }
  return d;
}

// Random queries over random lists, against the brute-force meaning. Between matches the
// search sometimes seeks ahead; every child's seek targets must never decrease.
TEST(BooleanScorer, RandomQueriesMatchBruteForce) {
  std::mt19937 rng(20240611);
  constexpr std::uint32_t MAX_DOC = 300;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    auto lists = [&](int most) {
      Lists l(std::uniform_int_distribution<int>(0, most)(rng));
      for (auto& d : l)
        d = random_docs(rng, MAX_DOC, std::uniform_real_distribution(0.02, 0.6)(rng));
      return l;
    };
    const Lists must = lists(3), should = lists(3), must_not = lists(2);
    const auto expected = brute_force(must, should, must_not, MAX_DOC);

    BooleanScorer::Scorers m = scorers(must, 1.0f), sh = scorers(should, 1024.0f),
                           mn = scorers(must_not, 0.5f);
    std::vector<const VectorScorer*> children;
    for (auto* list : {&m, &sh, &mn}) {
      for (auto& s : *list) children.push_back(static_cast<const VectorScorer*>(s.get()));
    }
    BooleanScorer s(std::move(m), std::move(sh), std::move(mn));

    // Without seeks every true hit comes in order; with them, each step lands on the next
    // true hit: the first one at or above the target after seek(t), the one after the
    // current hit after advance().
    const bool seeking = round % 2 == 1;
    std::size_t next = 0;  // the expected hit the scorer must stand on
    std::uint32_t d = s.doc();
    for (;;) {
      if (next == expected.size()) {
        EXPECT_EQ(d, TERMINATED);
        break;
      }
      ASSERT_EQ(d, expected[next].doc) << "expected hit " << next;
      EXPECT_EQ(s.score(), expected[next].score) << d;
      if (seeking && rng() % 3 == 0) {
        const std::uint32_t target = d + 1 + rng() % 20;
        while (next < expected.size() && expected[next].doc < target) ++next;
        d = s.seek(target);
      } else {
        ++next;
        d = s.advance();
      }
    }
    for (const auto* c : children) {
      EXPECT_TRUE(std::is_sorted(c->seek_targets().begin(), c->seek_targets().end()));
    }
  }
}

// Children that break the scorer contract (docs not ascending, seeks that rewind to the
// start) cannot make the search repeat a match or run forever.
TEST(BooleanScorer, DamagedChildrenEndTheSearch) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const auto mode = round % 2 ? VectorScorer::Seek::FromStart : VectorScorer::Seek::FromCurrent;
    std::size_t total = 0;
    auto lists = [&](int most) {
      BooleanScorer::Scorers out(std::uniform_int_distribution<int>(0, most)(rng));
      for (auto& s : out) {
        Docs d(rng() % 40);
        for (auto& x : d) x = rng() % 60;
        total += d.size();
        s = VectorScorer::make(d, 1.0f, mode);
      }
      return out;
    };
    auto must = lists(2), should = lists(3), must_not = lists(2);
    BooleanScorer s(std::move(must), std::move(should), std::move(must_not));
    std::uint32_t last = 0;
    std::size_t steps = 0;
    for (std::uint32_t d = s.doc(); d != TERMINATED; d = s.advance()) {
      if (steps > 0) {
        ASSERT_GT(d, last);
      }
      last = d;
      ASSERT_LE(++steps, total) << "a match per posting at most";
    }
  }
}

}  // namespace
}  // namespace kavori

// The term evaluation of boolean queries against the generic BooleanScorer, over random
// writer-made segments: identical hit lists, score bits included.

#include "query/term_eval/term_boolean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "query/boolean.h"
#include "query/collector.h"
#include "query/term.h"
#include "schema.h"
#include "segment/reader.h"
#include "support/meta_writer.h"
#include "support/postings_writer.h"
#include "support/sstable_writer.h"
#include "support/store_files.h"
#include "support/store_writer.h"
#include "support/test_util.h"

namespace kavori {
namespace {

constexpr Field BODY = 0;
constexpr SegmentId SEGMENT_ID = 0x7b;

const char* SCHEMA = R"({"fields":[
  {"name":"body","field_type":"text","indexed":true,"stored":false}],
  "name_to_field":{"body":0}})";

// The hits with their score bits, so that 0.0 and -0.0 (or two NaNs) are told apart.
std::vector<std::pair<std::uint32_t, std::uint32_t>> bits_of(const std::vector<Hit>& hits) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const Hit& h : hits) out.emplace_back(h.doc, std::bit_cast<std::uint32_t>(h.score));
  return out;
}

enum class Damage {
  None,
  DocCountAboveDocs,  // doc_count > the segment's documents: negative idf
  InfiniteIdf,        // no documents and doc_count 2^25: the idf is -inf
  Unordered,          // some blocks' documents do not ascend
  CorruptBlocks,      // bytes of some lists' blocks changed: cut, repeated or wild pairs
};

// Writes the term dictionary of `entries` (sorted here), the postings file of `post`, a store
// and the metadata of a segment of `meta_docs` documents into `dir`, and opens the segment.
std::optional<SegmentReader> write_and_open(
    const testing::TempDir& dir, std::vector<testing::TermEntry> entries,
    const testing::PostingsWriter& post, std::uint32_t meta_docs,
    const std::vector<std::pair<std::uint32_t, FieldStats>>& field_stats,
    std::uint32_t doc_offset) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  const SegmentFiles files = SegmentFiles::make(SEGMENT_ID);
  testing::write_bytes_to_file(dir.path() / files.terms_path,
                               testing::write_sstable(entries).bytes);
  testing::write_bytes_to_file(dir.path() / files.postings_path, post.bytes());
  testing::write_bytes_to_file(
      dir.path() / files.store_path,
      testing::write_store(std::vector<std::string>{R"({"field_values":[]})"}));
  testing::write_bytes_to_file(dir.path() / files.meta_path,
                               testing::write_meta(SEGMENT_ID, meta_docs, field_stats));
  auto schema = json::from_json_str<Schema>(SCHEMA);
  EXPECT_TRUE(schema.has_value());
  auto opened =
      SegmentReader::open(FsDirectory(dir.str()), SEGMENT_ID,
                          std::make_shared<const Schema>(std::move(*schema)), doc_offset, 16);
  EXPECT_OK(opened);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// Writes a segment of `num_docs` documents whose terms "t0", "t1", ... have these postings
// (absent when empty) into `dir` and opens it. `lists` replaces a term's serialised list.
std::optional<SegmentReader> write_segment(
    const testing::TempDir& dir, std::uint32_t num_docs,
    const std::vector<std::vector<testing::Posting>>& postings, FieldStats stats,
    std::uint32_t doc_offset = 0) {
  testing::PostingsWriter post;
  std::vector<testing::TermEntry> entries;
  for (std::size_t t = 0; t < postings.size(); ++t) {
    if (postings[t].empty()) continue;
    entries.push_back({testing::term_key(BODY, "t" + std::to_string(t)), post.add(postings[t])});
  }
  return write_and_open(dir, std::move(entries), post, num_docs, {{BODY, stats}}, doc_offset);
}

// One random segment: terms "t0".."t{V-1}" with skewed document frequencies, written as
// posting lists in blocks of any length from 1 to 128 (so that seeks skip blocks), at times
// longer (as another writer may make them; the cursor decodes those to the heap), with doc
// gaps and frequencies of one varint byte and of more mixed, possibly damaged.
struct RandomSegment {
  testing::TempDir dir;
  std::optional<SegmentReader> reader;
  std::size_t vocabulary = 0;

  RandomSegment(std::mt19937& rng, Damage damage, std::uint32_t doc_offset = 0) {
    const bool sparse = rng() % 4 == 0;  // docs far apart: doc gaps of two varint bytes
    const std::uint32_t num_docs = 1 + rng() % (sparse ? 300000 : 3000);
    vocabulary = 3 + rng() % 6;
    const std::size_t block_size = rng() % 8 == 0 ? 129 + rng() % 300 : 1 + rng() % 128;
    std::vector<std::vector<testing::Posting>> postings(vocabulary);
    std::uint64_t tokens = 0;
    for (std::size_t t = 0; t < vocabulary; ++t) {
      const double density =
          std::min(0.9, 0.6 / static_cast<double>(1 + t * t)) / (sparse ? 100.0 : 1.0);
      std::bernoulli_distribution keep(density);
      // Frequencies from a few values, so that equal scores are common; or from a wide
      // range, past one varint byte.
      const int tf_kind = static_cast<int>(rng() % 3);
      for (std::uint32_t d = 0; d < num_docs; ++d) {
        if (!keep(rng)) continue;
        const std::uint32_t tf = tf_kind == 0 ? 1 + rng() % 2
                                 : tf_kind == 1
                                     ? 1 + static_cast<std::uint32_t>(rng() % 7) * (rng() % 20)
                                     : (rng() % 8 == 0 ? 128 + rng() % 1000 : 1 + rng() % 3);
        postings[t].emplace_back(d, tf);
        tokens += tf;
      }
    }
    testing::PostingsWriter post(testing::PostingsWriterOptions{.max_inline = rng() % 2 ? 0u : 8u,
                                                                .block_size = block_size});
    std::vector<testing::TermEntry> entries;
    for (std::size_t t = 0; t < vocabulary; ++t) {
      if (postings[t].empty()) continue;  // absent from the segment
      auto& p = postings[t];
      if (damage == Damage::Unordered && rng() % 2 == 0) {
        for (int swaps = 1 + rng() % 4; swaps > 0; --swaps) {
          std::swap(p[rng() % p.size()], p[rng() % p.size()]);
        }
      }
      std::vector<std::uint8_t> list = testing::serialize_postings(p, block_size);
      std::uint32_t doc_count = static_cast<std::uint32_t>(p.size());
      if (damage == Damage::DocCountAboveDocs && rng() % 2 == 0) {
        doc_count = num_docs + 1 + rng() % 5000;
      } else if (damage == Damage::InfiniteIdf && rng() % 2 == 0) {
        doc_count = 1u << 25;
      }
      for (int i = 0; i < 4; ++i) list[i] = static_cast<std::uint8_t>(doc_count >> (8 * i));
      if (damage == Damage::CorruptBlocks && rng() % 2 == 0) {
        // The data follows the counts, the skip entries and its length.
        const std::size_t blocks =
            list[4] | (list[5] << 8) | (list[6] << 16) | (static_cast<std::size_t>(list[7]) << 24);
        const std::size_t data_start = 12 + 12 * blocks;
        for (int k = 1 + rng() % 6; k > 0 && list.size() > data_start; --k) {
          std::uint8_t& b = list[data_start + rng() % (list.size() - data_start)];
          switch (rng() % 3) {
            case 0:
              b = 0;  // a repeated doc, or an empty count
              break;
            case 1:
              b |= 0x80;  // a longer varint
              break;
            default:
              b = static_cast<std::uint8_t>(rng());
              break;
          }
        }
      }
      entries.push_back(
          {testing::term_key(BODY, "t" + std::to_string(t)),
           rng() % 3 == 0 && damage == Damage::None ? post.add(p) : post.add_external(list)});
    }
    const std::uint32_t meta_docs = damage == Damage::InfiniteIdf ? 0 : num_docs;
    const std::vector<std::pair<std::uint32_t, FieldStats>> stats{
        {BODY, {tokens, std::max<std::uint32_t>(1, num_docs / (1 + rng() % 3))}}};
    auto opened = write_and_open(dir, std::move(entries), post, meta_docs, stats, doc_offset);
    if (opened) reader.emplace(std::move(*opened));
  }
};

std::vector<Hit> collect(Scorer& scorer, std::uint64_t limit, std::uint32_t num_docs,
                         bool generic_loop) {
  TopKCollector collector(limit, num_docs);
  if (generic_loop) {
    scorer.Scorer::collect_all(collector);  // doc, score and advance, one virtual call each
  } else {
    scorer.collect_all(collector);
  }
  return std::move(collector).into_sorted_vec();
}

// The algorithms of the term evaluation, by name, for the tests that show they reached one.
struct NamedAlgorithm {
  term_eval::Algorithm algorithm;
  const char* name;
};
constexpr NamedAlgorithm ALGORITHMS[] = {
    {term_eval::Algorithm::MustSteps, "must steps"},
    {term_eval::Algorithm::TwoMustMerge, "two-must merge"},
    {term_eval::Algorithm::MustButNotWalk, "must against must-not walk"},
    {term_eval::Algorithm::ShouldWindows, "should windows"},
    {term_eval::Algorithm::ShouldSteps, "should steps beside must-not"},
    {term_eval::Algorithm::MaxScore, "MaxScore"},
};

// What the term evaluation behind `scorer` reached in its collect_all.
const term_eval::Reached& reached_by(const Scorer& scorer) {
  return dynamic_cast<const TermBooleanScorer&>(scorer).reached();
}

struct RandomQuery {
  BooleanQuery pruned, exhaustive;
  std::string text;
};

RandomQuery random_query(std::mt19937& rng, std::size_t vocabulary) {
  RandomQuery q;
  const int clauses = 1 + rng() % 8;
  const int shape = rng() % 4;  // must only, should only, must and should, anything
  for (int i = 0; i < clauses; ++i) {
    // Mostly frequent terms; sometimes a term that is absent or repeated.
    const std::size_t t =
        rng() % 6 == 0 ? vocabulary + 1 : std::min<std::size_t>(rng() % 4, rng() % vocabulary);
    const std::string term = "t" + std::to_string(t);
    int kind = 0;  // must, should, must-not
    switch (shape) {
      case 0:
        kind = rng() % 4 == 0 ? 2 : 0;
        break;
      case 1:
        kind = rng() % 4 == 0 ? 2 : 1;
        break;
      case 2:
        kind = i % 2;
        break;
      default:
        kind = static_cast<int>(rng() % 3);
        break;
    }
    for (BooleanQuery* b : {&q.pruned, &q.exhaustive}) {
      auto clause = std::make_unique<TermQuery>(BODY, term);
      if (kind == 0) b->must(std::move(clause));
      if (kind == 1) b->should(std::move(clause));
      if (kind == 2) b->must_not(std::move(clause));
    }
    q.text += std::string(kind == 0 ? " +" : kind == 1 ? " " : " -") + term;
  }
  q.exhaustive = std::move(q.exhaustive).with_pruning(false);
  return q;
}

// The term evaluation (collect_all with and without pruning, and the generic loop over its
// doc/score/advance) against the BooleanScorer over the same clauses. The queries reach every
// algorithm of the evaluation, and each one does work of its own.
TEST(TermBooleanScorer, RandomQueriesMatchTheGenericScorer) {
  std::mt19937 rng(5150);
  term_eval::Reached reached;
  const Damage DAMAGES[] = {Damage::None,        Damage::None,      Damage::DocCountAboveDocs,
                            Damage::InfiniteIdf, Damage::Unordered, Damage::CorruptBlocks};
  for (int round = 0; round < 72; ++round) {
    const Damage damage = DAMAGES[round % std::size(DAMAGES)];
    SCOPED_TRACE("round " + std::to_string(round));
    RandomSegment seg(rng, damage);
    ASSERT_TRUE(seg.reader.has_value());
    const SegmentReader& reader = *seg.reader;
    for (int i = 0; i < 40; ++i) {
      RandomQuery q = random_query(rng, seg.vocabulary);
      SCOPED_TRACE(q.text);
      const std::uint64_t LIMITS[] = {0, 1, 10, 1000, std::numeric_limits<std::uint64_t>::max()};
      const std::uint64_t limit = LIMITS[rng() % std::size(LIMITS)];
      SCOPED_TRACE("limit " + std::to_string(limit));

      auto reference = q.exhaustive.generic_scorer(reader);
      ASSERT_OK(reference);
      const auto expected = bits_of(collect(**reference, limit, reader.num_docs(), true));
      for (const BooleanQuery* b : {&q.exhaustive, &q.pruned}) {
        auto scorer = b->scorer(reader);
        ASSERT_OK(scorer);
        ASSERT_NE(dynamic_cast<TermBooleanScorer*>(scorer->get()), nullptr);
        const auto got = bits_of(collect(**scorer, limit, reader.num_docs(), false));
        reached.add(reached_by(**scorer));
        if ((damage == Damage::Unordered || damage == Damage::CorruptBlocks) && b->pruning()) {
          // Pruning seeks where the exhaustive evaluation advances; on blocks whose
          // documents do not ascend the two may see different postings. The search still
          // ends, with distinct documents.
          std::vector<std::uint32_t> docs;
          for (const auto& h : got) docs.push_back(h.first);
          std::sort(docs.begin(), docs.end());
          EXPECT_EQ(std::adjacent_find(docs.begin(), docs.end()), docs.end());
          continue;
        }
        EXPECT_EQ(got, expected) << (b->pruning() ? "pruned" : "exhaustive");
      }
      auto stepped = q.pruned.scorer(reader);
      ASSERT_OK(stepped);
      EXPECT_EQ(bits_of(collect(**stepped, limit, reader.num_docs(), true)), expected)
          << "doc/score/advance";
    }
  }
  for (const auto& [algorithm, name] : ALGORITHMS) {
    EXPECT_GT(reached.runs(algorithm), 0u) << name;
    if (algorithm != term_eval::Algorithm::MustSteps) {
      EXPECT_GT(reached.work(algorithm), 0u) << name;
    }
  }
}

// doc(), score(), advance() and seek() move the cursors as BooleanScorer moves its children:
// the same document and score bits after every step, on damaged lists too.
TEST(TermBooleanScorer, StepsMatchTheGenericScorer) {
  std::mt19937 rng(8086);
  const Damage DAMAGES[] = {Damage::None, Damage::Unordered, Damage::DocCountAboveDocs,
                            Damage::CorruptBlocks};
  for (int round = 0; round < 32; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RandomSegment seg(rng, DAMAGES[round % std::size(DAMAGES)]);
    ASSERT_TRUE(seg.reader.has_value());
    for (int i = 0; i < 30; ++i) {
      RandomQuery q = random_query(rng, seg.vocabulary);
      SCOPED_TRACE(q.text);
      auto fast = q.pruned.scorer(*seg.reader);
      auto generic = q.pruned.generic_scorer(*seg.reader);
      ASSERT_OK(fast);
      ASSERT_OK(generic);
      Scorer& a = **fast;
      Scorer& b = **generic;
      for (int step = 0; step < 5000; ++step) {
        ASSERT_EQ(a.doc(), b.doc()) << step;
        if (a.doc() == TERMINATED) break;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a.score()), std::bit_cast<std::uint32_t>(b.score()))
            << step;
        if (rng() % 3 == 0) {
          const std::uint32_t target = a.doc() + rng() % 40;  // sometimes the current doc
          ASSERT_EQ(a.seek(target), b.seek(target)) << step;
        } else {
          ASSERT_EQ(a.advance(), b.advance()) << step;
        }
      }
    }
  }
}

// Clauses over lists in blocks of every length from 1 to 130 (the term "t{n}" in blocks of
// n + 1 postings), so that the windows of the should evaluation (and MaxScore after them)
// and the block against block walks of two must clauses and of a must and a must-not clause
// start and end anywhere in blocks of each length: every evaluation against the generic
// scorer, and each shape shown to reach the algorithms it is there for.
TEST(TermBooleanScorer, ClausesOverBlocksOfEveryLength) {
  constexpr std::size_t TERMS = 130;
  constexpr std::uint32_t NUM_DOCS = 9000;  // five windows
  std::mt19937 rng(2718);
  testing::PostingsWriter post;
  std::vector<testing::TermEntry> entries;
  std::uint64_t tokens = 0;
  for (std::size_t t = 0; t < TERMS; ++t) {
    std::bernoulli_distribution keep(0.05 + 0.9 * static_cast<double>(rng() % 100) / 100.0);
    std::vector<testing::Posting> postings;
    for (std::uint32_t d = 0; d < NUM_DOCS; ++d) {
      if (!keep(rng)) continue;
      // Mostly frequencies of the score table, some beyond it and past one varint byte.
      postings.emplace_back(d, rng() % 16 == 0 ? 60 + rng() % 400 : 1 + rng() % 4);
      tokens += postings.back().second;
    }
    entries.push_back({testing::term_key(BODY, "t" + std::to_string(t)),
                       post.add_external(testing::serialize_postings(postings, t + 1))});
  }
  testing::TempDir dir;
  const auto reader =
      write_and_open(dir, std::move(entries), post, NUM_DOCS, {{BODY, {tokens, NUM_DOCS}}}, 0);
  ASSERT_TRUE(reader.has_value());
  enum class Shape { ThreeShould, TwoMust, MustAndMustNot };
  std::map<Shape, term_eval::Reached> reached;
  for (std::size_t t = 0; t < TERMS; ++t) {
    for (const Shape shape : {Shape::ThreeShould, Shape::TwoMust, Shape::MustAndMustNot}) {
      for (const std::uint64_t limit :
           {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{20000}}) {
        BooleanQuery pruned;
        BooleanQuery exhaustive;
        std::string text;
        const std::size_t second = (t + (shape == Shape::TwoMust ? 1 + rng() % 3 : 1)) % TERMS;
        std::vector<std::size_t> terms{t, second};
        if (shape == Shape::ThreeShould) terms.push_back((t + 37) % TERMS);
        for (std::size_t n = 0; n < terms.size(); ++n) {
          const std::string term = "t" + std::to_string(terms[n]);
          for (BooleanQuery* b : {&pruned, &exhaustive}) {
            auto clause = std::make_unique<TermQuery>(BODY, term);
            if (shape == Shape::ThreeShould) {
              b->should(std::move(clause));
            } else if (n == 0 || shape == Shape::TwoMust) {
              b->must(std::move(clause));
            } else {
              b->must_not(std::move(clause));
            }
          }
          text += (shape == Shape::ThreeShould         ? " "
                   : n == 0 || shape == Shape::TwoMust ? " +"
                                                       : " -") +
                  term;
        }
        SCOPED_TRACE(text + " limit " + std::to_string(limit));
        exhaustive = std::move(exhaustive).with_pruning(false);
        auto reference = exhaustive.generic_scorer(*reader);
        ASSERT_OK(reference);
        const auto expected = bits_of(collect(**reference, limit, NUM_DOCS, true));
        for (const BooleanQuery* b : {&exhaustive, &pruned}) {
          auto scorer = b->scorer(*reader);
          ASSERT_OK(scorer);
          EXPECT_EQ(bits_of(collect(**scorer, limit, NUM_DOCS, false)), expected)
              << (b->pruning() ? "pruned" : "exhaustive");
          reached[shape].add(reached_by(**scorer));
        }
      }
    }
  }
  const struct {
    Shape shape;
    term_eval::Algorithm algorithm;
    const char* name;
  } REACHES[] = {
      {Shape::ThreeShould, term_eval::Algorithm::ShouldWindows, "three should: the windows"},
      {Shape::ThreeShould, term_eval::Algorithm::MaxScore, "three should: MaxScore"},
      {Shape::TwoMust, term_eval::Algorithm::TwoMustMerge, "two must: the merge"},
      {Shape::MustAndMustNot, term_eval::Algorithm::MustButNotWalk, "must, must-not: the walk"},
  };
  for (const auto& r : REACHES) EXPECT_GT(reached[r.shape].work(r.algorithm), 0u) << r.name;
}

// A subnormal idf: scores are rounded to a few multiples of the smallest float, which the
// bound of a clause does not dominate (a score of 2 units against a bound of 1.75), so the
// evaluation must stay exhaustive. Five should clauses at limit 1: document 0 scores 9
// units in the first window, and the 10 units of document 3000 must still be found.
TEST(TermBooleanScorer, SubnormalIdfIsSearchedExhaustively) {
  std::vector<std::vector<testing::Posting>> postings(5);
  for (std::uint32_t t = 0; t < 5; ++t) postings[t] = {{0, t == 4 ? 1u : 2u}, {3000, 2u}};
  testing::TempDir dir;
  const auto reader = write_segment(dir, 3001, postings, FieldStats{20, 2});
  ASSERT_TRUE(reader.has_value());
  const float unit = std::numeric_limits<float>::denorm_min();
  GlobalStats::TermMap terms;
  for (int t = 0; t < 5; ++t) terms["body:t" + std::to_string(t)] = {unit};
  const auto stats = std::make_shared<const GlobalStats>(std::move(terms), 3.5f);
  BooleanQuery pruned;
  BooleanQuery exhaustive;
  for (int t = 0; t < 5; ++t) {
    for (BooleanQuery* b : {&pruned, &exhaustive}) {
      b->should(std::make_unique<TermQuery>(
          TermQuery(BODY, "t" + std::to_string(t)).with_global_stats("body", stats)));
    }
  }
  exhaustive = std::move(exhaustive).with_pruning(false);
  const auto expected = search_segment(*reader, exhaustive, 1);
  ASSERT_OK(expected);
  ASSERT_EQ(bits_of(*expected), bits_of({Hit{3000, 10 * unit}}));
  const auto got = search_segment(*reader, pruned, 1);
  ASSERT_OK(got);
  EXPECT_EQ(bits_of(*got), bits_of(*expected));
}

// The whole-index search against its definition: every segment searched alone, the hits
// shifted and appended in segment order, sorted stably by score and cut to the limit. The
// floor that later segments get from earlier ones changes nothing.
TEST(SearchSegments, MatchesThePlainMerge) {
  std::mt19937 rng(31337);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<RandomSegment>> owned;
    std::vector<std::shared_ptr<const SegmentReader>> segments;
    std::uint32_t offset = 0;
    for (int n = 1 + rng() % 4; n > 0; --n) {
      owned.push_back(std::make_unique<RandomSegment>(rng, Damage::None, offset));
      ASSERT_TRUE(owned.back()->reader.has_value());
      segments.push_back(std::make_shared<const SegmentReader>(*owned.back()->reader));
      offset += segments.back()->num_docs();
    }
    for (int i = 0; i < 30; ++i) {
      RandomQuery q = random_query(rng, 3);
      SCOPED_TRACE(q.text);
      const std::uint64_t LIMITS[] = {0, 1, 2, 10, 1000, std::numeric_limits<std::uint64_t>::max()};
      const std::uint64_t limit = LIMITS[rng() % std::size(LIMITS)];
      const TermQuery term(BODY, "t" + std::to_string(rng() % 3));
      const Query* queries[] = {&q.pruned, &q.exhaustive, &term};
      for (const Query* query : queries) {
        std::vector<Hit> expected;
        for (const auto& seg : segments) {
          auto hits = search_segment(*seg, *query, limit);
          ASSERT_OK(hits);
          for (const Hit& h : *hits) expected.push_back({seg->doc_offset() + h.doc, h.score});
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Hit& a, const Hit& b) { return a.score > b.score; });
        if (expected.size() > limit) expected.resize(static_cast<std::size_t>(limit));
        auto got = search_segments(segments, *query, limit);
        ASSERT_OK(got);
        EXPECT_EQ(bits_of(*got), bits_of(expected)) << "limit " << limit;
      }
    }
  }
}

}  // namespace
}  // namespace kavori

// What an allocation failure leaves behind. For every n, the nth allocation of the calling
// thread fails during one operation (an open, a search on each evaluation path, a document
// fetch, a reload); the operation may end with std::bad_alloc, or answer, rightly. Then, with
// allocation restored, the index it ran on and a freshly opened one give every answer they
// gave before: the failure damaged no cache, idle object, lent buffer or segment list.
//
// The failing allocations include zstd's (it allocates through the nothrow operator new):
// each sweep runs over an index without compression dictionaries, one whose store and term
// dictionary are compressed with one (digested on first use), and one holding a store block
// of over 256 KiB (decoded by a streamed context with buffers of its own).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "index/mod.h"
#include "query/boolean.h"
#include "query/collector.h"
#include "query/term.h"
#include "support/alloc_tracker.h"
#include "support/index_writer.h"
#include "support/store_writer.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::SegmentSpec;
using testing::TempDir;

constexpr Field BODY = 0;

const char* SCHEMA = R"({"fields":[
  {"name":"body","field_type":"text","indexed":true,"stored":true},
  {"name":"n","field_type":"u64","indexed":false,"stored":true}],
  "name_to_field":{"body":0,"n":1}})";

// Document i of a segment: "alpha" in every one (a list long enough to be kept outside the
// dictionary), "beta" in every third, "gamma" in every fifth, "delta" in every seventh (short
// lists, kept inline), "rare" in two, and a word of its own, so that the dictionary and the
// store have several blocks each.
SegmentSpec segment(SegmentId id, int num_docs, int base) {
  SegmentSpec s;
  s.id = id;
  for (int i = 0; i < num_docs; ++i) {
    std::string text = "alpha";
    for (int k = 0; k < i % 4; ++k) text += " alpha";
    if (i % 3 == 0) text += " beta";
    if (i % 5 == 0) text += " gamma";
    if (i % 7 == 0) text += " delta";
    if (i == 2 || i == 30) text += " rare";
    text += " w" + std::to_string(base + i);
    s.documents.push_back(R"({"field_values":[[0,{"text":")" + text + R"("}],[1,{"u64":)" +
                          std::to_string(base + i) + "}]]}");
  }
  return s;
}

testing::IndexWriterOptions small_blocks() {
  testing::IndexWriterOptions o;
  o.terms.entries_per_block = 4;
  o.terms.sparse_every = 2;
  o.store.docs_per_block = 4;
  return o;
}

// A document whose store block decompresses to over 256 KiB: "alpha" 60,000 times.
std::string large_document() {
  std::string text = "alpha";
  for (int i = 1; i < 60000; ++i) text += " alpha";
  return R"({"field_values":[[0,{"text":")" + text + R"("}],[1,{"u64":999}]]})";
}

// The index a sweep runs over: its segments and how they are written.
struct IndexKind {
  const char* name;
  bool dictionaries;  // store and term dictionary compressed with a zstd dictionary
  bool large_block;   // the second segment ends with large_document()
};

void PrintTo(const IndexKind& kind, std::ostream* out) { *out << kind.name; }

// Every operation is swept over these; a large block changes what a document fetch decodes
// alone, so the kinds with one are swept by the document fetches (AllocFailureLargeBlock).
const IndexKind INDEX_KINDS[] = {
    {"plain", false, false},
    {"dictionaries", true, false},
};
const IndexKind LARGE_BLOCK_KINDS[] = {
    {"large_block", false, true},
    {"dictionaries_large_block", true, true},
};

// The segments of `kind`, and the options they are written with.
std::vector<SegmentSpec> segments_of(const IndexKind& kind) {
  std::vector<SegmentSpec> segments = {segment(1, 40, 0), segment(2, 24, 100)};
  if (kind.large_block) segments[1].documents.push_back(large_document());
  return segments;
}
testing::IndexWriterOptions options_of(const IndexKind& kind) {
  testing::IndexWriterOptions o = small_blocks();
  if (kind.dictionaries) {
    o.terms.dictionary = testing::BlockDictionary::Trained;
    std::vector<std::string> samples;
    for (const SegmentSpec& s : segments_of(IndexKind{kind.name, false, false})) {
      samples.insert(samples.end(), s.documents.begin(), s.documents.end());
    }
    o.store.dictionary = testing::train_dictionary(samples, 4096);
  }
  return o;
}

std::unique_ptr<Query> term(const char* word) { return std::make_unique<TermQuery>(BODY, word); }

struct Search {
  const char* name;
  std::function<std::unique_ptr<Query>()> query;
  std::uint64_t limit;
};

// Which evaluation each query reaches (query/boolean.cpp, query/term_boolean.cpp): a boolean
// query of term clauses alone is a TermBooleanScorer, whose collect_all takes the must loop by
// the number of must clauses and otherwise the should evaluation; a clause that is not a term
// query makes it the generic BooleanScorer.
const std::vector<Search>& searches() {
  static const std::vector<Search> all = {
      {"term, external list", [] { return term("alpha"); }, 10},
      {"term, inline list", [] { return term("gamma"); }, 100},
      {"term, absent", [] { return term("zzz"); }, 10},
      // collect_must<2>.
      {"two must clauses",
       [] {
         return std::make_unique<BooleanQuery>(
             BooleanQuery().must(term("alpha")).must(term("beta")));
       },
       100},
      // collect_must<1> with its one must-not clause.
      {"must and must-not",
       [] {
         return std::make_unique<BooleanQuery>(
             BooleanQuery().must(term("alpha")).must_not(term("gamma")));
       },
       100},
      // Should clauses without must-not clauses: the window evaluation; the limit is above
      // every match, so the collector never fills and no pruning starts.
      {"exhaustive should",
       [] {
         return std::make_unique<BooleanQuery>(
             BooleanQuery().should(term("beta")).should(term("gamma")).should(term("delta")));
       },
       1000},
      // Should clauses with a must-not clause and one hit wanted: document at a time until
      // the first match with "rare" (document 2) sets a threshold above what "alpha" alone
      // can score, then collect_max_score; in the second segment at once, from the floor.
      {"MaxScore",
       [] {
         return std::make_unique<BooleanQuery>(
             BooleanQuery().should(term("alpha")).should(term("rare")).must_not(term("delta")));
       },
       1},
      // A nested boolean clause: the generic BooleanScorer over clause scorers.
      {"generic BooleanScorer",
       [] {
         BooleanQuery nested = BooleanQuery().should(term("beta")).should(term("delta"));
         return std::make_unique<BooleanQuery>(
             BooleanQuery().must(term("alpha")).should(std::move(nested)).must_not(term("rare")));
       },
       100},
  };
  return all;
}

// A hit with its score's bits: scores compare bit for bit.
using Hits = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using SearchAnswer = std::expected<Hits, std::string>;
using DocAnswer = std::expected<std::optional<Document>, std::string>;

SearchAnswer answer_of(const Result<std::vector<Hit>>& hits) {
  if (!hits) return std::unexpected(hits.error().message());
  Hits out;
  for (const Hit& h : *hits) out.emplace_back(h.doc, std::bit_cast<std::uint32_t>(h.score));
  return out;
}
DocAnswer answer_of(const Result<std::optional<Document>>& doc) {
  if (!doc) return std::unexpected(doc.error().message());
  return *doc;
}

// Everything the tests ask of an index: its counts, every search (by its name), every
// document (and one past the end).
struct Answers {
  std::uint32_t num_docs = 0;
  std::size_t num_segments = 0;
  std::map<std::string, SearchAnswer> searches;
  std::vector<DocAnswer> docs;
  bool operator==(const Answers&) const = default;
};

Answers answers_of(const Index& index) {
  Answers a;
  a.num_docs = index.num_docs();
  a.num_segments = index.num_segments();
  for (const Search& s : searches()) {
    const auto query = s.query();
    a.searches.emplace(s.name,
                       answer_of(search_segments(index.segment_readers(), *query, s.limit)));
  }
  for (std::uint32_t id = 0; id <= a.num_docs; ++id) a.docs.push_back(answer_of(index.doc(id)));
  return a;
}

std::shared_ptr<Index> open_index(const std::string& dir) {
  auto index = Index::open(dir);
  EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().message());
  return index ? std::move(*index) : nullptr;
}

// Runs `op` with the nth allocation failing, for n = 1, 2, ... until it runs through without
// reaching the nth; `prepare` runs before each, with allocation as usual. What `op` returns,
// when the failure did not end it, must be right (`is_right`, asked with allocation restored).
// After each failure `check` runs. Returns the number of allocations that were failed, and of
// them those of the nothrow forms (zstd's, a sort's buffer).
struct FailurePoints {
  std::size_t all = 0;
  std::size_t nothrow = 0;
};
template <class Prepare, class Op, class IsRight, class Check>
FailurePoints sweep(const std::string& what, Prepare prepare, Op op, IsRight is_right,
                    Check check) {
  FailurePoints points;
  for (std::size_t n = 1;; ++n) {
    prepare();
    std::optional<decltype(op())> result;
    fail_nth_allocation(n);
    try {
      result.emplace(op());
    } catch (const std::bad_alloc&) {
    }
    const bool failed_nothrow = t_failed_nothrow;
    const bool failed = stop_failing();
    if (result) {
      EXPECT_TRUE(is_right(*result)) << what << ": a wrong answer with allocation " << n
                                     << (failed ? " failed" : " not reached");
    }
    if (!failed) {
      std::printf("allocation failure points, %s: %zu (nothrow: %zu)\n", what.c_str(), points.all,
                  points.nothrow);
      return points;
    }
    ++points.all;
    if (failed_nothrow) ++points.nothrow;
    SCOPED_TRACE(what + ", allocation " + std::to_string(n) + " failed");
    check();
    if (::testing::Test::HasFailure()) return points;  // one damaged state is enough to see
  }
}

class AllocFailure : public ::testing::TestWithParam<IndexKind> {
 protected:
  void SetUp() override {
    const IndexKind& kind = GetParam();
    if (kind.dictionaries) {
      ASSERT_FALSE(options_of(kind).store.dictionary->empty());
    }
    ASSERT_TRUE(testing::write_index(dir_.str(), SCHEMA, segments_of(kind), options_of(kind)));
    index_ = open_index(dir_.str());
    ASSERT_NE(index_, nullptr);
    expected_ = answers_of(*index_);
    ASSERT_EQ(expected_.num_segments, 2u);
    ASSERT_EQ(expected_.num_docs, kind.large_block ? 65u : 64u);
    // The fixture is what the comments above say: every search finds something but the
    // absent term, and no answer is an error.
    for (const auto& [name, answer] : expected_.searches) {
      ASSERT_TRUE(answer.has_value()) << name;
      EXPECT_EQ(answer->empty(), name == "term, absent") << name;
    }
    EXPECT_EQ(expected_.searches.at("MaxScore")->size(), 1u);
    if (kind.large_block) {
      const DocAnswer& large = expected_.docs[expected_.num_docs - 1];
      ASSERT_TRUE(large.has_value() && large->has_value());
    }
  }

  // A fresh index answers as before.
  void check_fresh() {
    const auto fresh = open_index(dir_.str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(answers_of(*fresh) == expected_) << "a fresh index";
  }
  // The index an operation failed on, and a fresh one, answer as before.
  void check_unchanged(const Index& failed_on) {
    EXPECT_TRUE(answers_of(failed_on) == expected_) << "the index the failure happened on";
    check_fresh();
  }

  // Sweeps `op` on `index_` (its blocks cached by the answers above) and on an index opened
  // anew before each failure (nothing cached); returns the failure points of the fresh index.
  template <class Op, class IsRight>
  FailurePoints sweep_cold_and_warm(const std::string& what, Op op, IsRight is_right) {
    std::shared_ptr<Index> cold;
    const std::string kind = std::string(GetParam().name) + ": ";
    const FailurePoints cold_points = sweep(
        kind + what + ", fresh index", [&] { cold = open_index(dir_.str()); },
        [&] { return op(*cold); }, is_right, [&] { check_unchanged(*cold); });
    if (::testing::Test::HasFailure()) return cold_points;
    const FailurePoints warm_points = sweep(
        kind + what + ", cached", [] {}, [&] { return op(*index_); }, is_right,
        [&] { check_unchanged(*index_); });
    EXPECT_GE(cold_points.all, warm_points.all) << what;
    return cold_points;
  }

  // Sweeps the document fetches: documents of either segment, at the start, inside and at
  // the end of a store block; the last (the large one, where there is one); and one past the
  // last.
  void sweep_document_fetches();

  TempDir dir_;
  std::shared_ptr<Index> index_;
  Answers expected_;
};

TEST_P(AllocFailure, Open) {
  const FailurePoints points = sweep(
      std::string(GetParam().name) + ": Index::open", [] {},
      [&] { return Index::open(dir_.str()); },
      [&](const Result<std::shared_ptr<Index>>& index) {
        return index.has_value() && answers_of(**index) == expected_;
      },
      [&] { check_unchanged(*index_); });
  EXPECT_GT(points.all, 0u);
}

TEST_P(AllocFailure, EverySearch) {
  for (const Search& s : searches()) {
    if (HasFailure()) break;
    const auto query = s.query();
    const FailurePoints cold = sweep_cold_and_warm(
        s.name,
        [&](const Index& index) {
          return search_segments(index.segment_readers(), *query, s.limit);
        },
        [&](const Result<std::vector<Hit>>& hits) {
          return answer_of(hits) == expected_.searches.at(s.name);
        });
    // A fresh index digests its term dictionary's compression dictionary on the first block
    // a search reads: zstd's allocations are among those failed.
    if (GetParam().dictionaries && s.name != std::string("term, absent")) {
      EXPECT_GT(cold.nothrow, 0u) << s.name;
    }
  }
}

void AllocFailure::sweep_document_fetches() {
  const std::uint32_t last = expected_.num_docs - 1;
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"first", 0u},
      {"inside a block", 5u},
      {"last of the first segment", 39u},
      {"first of the second segment", 40u},
      {"last", last},
      {"past the last", last + 1},
  };
  for (const auto& [name, id] : cases) {
    if (HasFailure()) break;
    const FailurePoints cold = sweep_cold_and_warm(
        std::string("Index::doc, ") + name + " (" + std::to_string(id) + ")",
        [&, id = id](const Index& index) { return index.doc(id); },
        [&, id = id](const Result<std::optional<Document>>& doc) {
          return answer_of(doc) == expected_.docs[id];
        });
    // The store's dictionary is digested, or the large block streamed, with zstd's memory.
    if ((GetParam().dictionaries && id <= last) || (GetParam().large_block && id == last)) {
      EXPECT_GT(cold.nothrow, 0u) << name;
    }
  }
}

class AllocFailureLargeBlock : public AllocFailure {};

TEST_P(AllocFailure, DocumentFetch) { sweep_document_fetches(); }
TEST_P(AllocFailureLargeBlock, DocumentFetch) { sweep_document_fetches(); }

TEST_P(AllocFailure, Reload) {
  // An index of the first segment alone, reloaded after the second is listed.
  TempDir dir;
  ASSERT_TRUE(
      testing::write_index(dir.str(), SCHEMA, segments_of(GetParam()), options_of(GetParam())));
  const auto list = [&](const char* text) {
    std::ofstream(dir.path() / "segments.json", std::ios::binary) << text;
  };
  list(R"(["1"])");
  const auto first_alone = open_index(dir.str());
  ASSERT_NE(first_alone, nullptr);
  const Answers before = answers_of(*first_alone);
  ASSERT_EQ(before.num_segments, 1u);

  std::shared_ptr<Index> index;
  const FailurePoints points = sweep(
      std::string(GetParam().name) + ": Index::reload",
      [&] {
        list(R"(["1"])");
        index = open_index(dir.str());
        list(R"(["1","2"])");
      },
      [&] { return index->reload(); },
      [&](const Status& reloaded) {
        return reloaded.has_value() && answers_of(*index) == expected_;
      },
      [&] {
        EXPECT_TRUE(answers_of(*index) == before) << "the index whose reload failed";
        ASSERT_TRUE(index->reload().has_value());
        EXPECT_TRUE(answers_of(*index) == expected_) << "the same index, reloaded";
        check_fresh();
      });
  EXPECT_GT(points.all, 0u);
}

std::string kind_name(const ::testing::TestParamInfo<IndexKind>& kind) { return kind.param.name; }
INSTANTIATE_TEST_SUITE_P(IndexKinds, AllocFailure, ::testing::ValuesIn(INDEX_KINDS), kind_name);
INSTANTIATE_TEST_SUITE_P(IndexKinds, AllocFailureLargeBlock, ::testing::ValuesIn(LARGE_BLOCK_KINDS),
                         kind_name);

}  // namespace
}  // namespace kavori

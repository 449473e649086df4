// Segment search: a single-term top-10 over 1,000,000 postings and a two-term must query,
// reported in ns per posting of the lists searched ("ns_per_posting"). The Scorer variants
// drive scorers over in-memory lists; the SearchSegment variants run search_segment on a
// segment written to a temporary directory, term lookup and `.post` read included.
//
// The Zipf variants search one writer-made segment of 1,000,000 documents of 4 to 19 words
// drawn with Zipf weights 1/rank from 50,000 words ("w0" the commonest): term, should (with
// and without pruning), must and must plus must-not queries, and the same queries through
// the generic BooleanScorer (Reference), top 10, ns per posting of all the query's lists.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "query/boolean.h"
#include "query/collector.h"
#include "query/term.h"
#include "query/term_scorer.h"
#include "schema.h"
#include "segment/reader.h"
#include "structures/postings/posting.h"
#include "support/meta_writer.h"
#include "support/postings_writer.h"
#include "support/sstable_writer.h"
#include "support/store_files.h"
#include "support/store_writer.h"

namespace kavori {
namespace {

constexpr std::uint32_t NUM_POSTINGS = 1'000'000;

// This is the doc count given to idf and to the segment meta. Gaps average 2.5, so the lists end
// near doc 2,500,000.
constexpr std::uint32_t NUM_DOCS = 4 * NUM_POSTINGS;

// Docs with random gaps of 1 to 4 (so two lists overlap on about a third of their docs)
// and term frequencies skewed towards small values, as in text.
std::vector<testing::Posting> make_postings(std::uint32_t seed) {
  // Each seed fixes one list. Doc is advanced before the first posting is added, so no list
  // contains doc 0.
  std::mt19937 rng(seed);
  std::vector<testing::Posting> postings;
  postings.reserve(NUM_POSTINGS);
  std::uint32_t doc = 0;
  // P(k) = 0.4 × 0.6^k, so a term frequency of 1 comes 40% of the time, 2 comes 24% and 3 comes
  // 14.4%.
  std::geometric_distribution<std::uint32_t> tf(0.4);
  for (std::uint32_t i = 0; i < NUM_POSTINGS; ++i) {
    doc += 1 + rng() % 4;
    postings.emplace_back(doc, 1 + tf(rng));
  }
  return postings;
}

// Built once on first call and shared by the Scorer benchmarks. Seeds 1 and 2 match the lists
// BenchSegment writes for "a" and "b", so both kinds of benchmark walk the same postings.
const BlockPostingList& list_a() {
  static const BlockPostingList list = BlockPostingList::from_postings(make_postings(1));
  return list;
}
const BlockPostingList& list_b() {
  static const BlockPostingList list = BlockPostingList::from_postings(make_postings(2));
  return list;
}

// A segment of NUM_DOCS documents whose field 0 holds the terms "a" and "b" with the
// postings of list_a and list_b. Only one stored document is written: nothing here reads
// the store.
struct BenchSegment {
  std::filesystem::path dir;
  std::optional<SegmentReader> reader;

  BenchSegment() {
    dir = std::filesystem::temp_directory_path() /
          ("kavori-search-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    testing::PostingsWriter post;
    std::vector<testing::TermEntry> entries;
    // Entries are listed in ascending key order, "a" then "b".
    entries.push_back({testing::term_key(0, "a"), post.add(make_postings(1))});
    entries.push_back({testing::term_key(0, "b"), post.add(make_postings(2))});
    // Segment id 1 is used for the file names, the meta and SegmentReader::open alike.
    const SegmentFiles files = SegmentFiles::make(1);
    // Field 0 gets {10 × NUM_DOCS, NUM_DOCS}, the same slots the Zipf segment fills with its token
    // count and ZIPF_DOCS.
    const std::vector<std::pair<std::uint32_t, FieldStats>> stats{{0, {10 * NUM_DOCS, NUM_DOCS}}};
    testing::write_bytes_to_file(dir / files.terms_path, testing::write_sstable(entries).bytes);
    testing::write_bytes_to_file(dir / files.postings_path, post.bytes());
    testing::write_bytes_to_file(
        dir / files.store_path,
        testing::write_store(std::vector<std::string>{R"({"field_values":[]})"}));
    testing::write_bytes_to_file(dir / files.meta_path, testing::write_meta(1, NUM_DOCS, stats));
    // Declares one indexed, unstored text field with id 0, matching the field of every term key.
    auto schema = json::from_json_str<Schema>(
        R"({"fields":[{"name":"body","field_type":"text","indexed":true,"stored":false}],)"
        R"("name_to_field":{"body":0}})");
    if (!schema) std::abort();
    if (auto opened =
            SegmentReader::open(FsDirectory(dir.string()), 1,
                                std::make_shared<const Schema>(std::move(*schema)), 0, 16)) {
      reader.emplace(std::move(*opened));
    }
    // Any failure to open aborts the process, since every benchmark here assumes a reader.
    if (!reader) std::abort();
  }
  ~BenchSegment() {
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot escape the
    // destructor, which runs at process exit for the static instance.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The segment is written on the first call, which happens before run_search's timed loop.
const SegmentReader& bench_segment() {
  static const BenchSegment segment;
  return *segment.reader;
}

// ns_per_posting is iterations × postings × 1e-9 over the measured seconds, then inverted. For
// example, a 2 ms iteration over 1,000,000 postings gives 1e-3 / 2e-3 = 0.5, which is reported as
// 2.
void report(benchmark::State& state, std::int64_t postings_per_search) {
  state.SetItemsProcessed(state.iterations() * postings_per_search);
  state.counters["ns_per_posting"] = benchmark::Counter(
      static_cast<double>(postings_per_search) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ScorerSingleTermTop10(benchmark::State& state) {
  const auto& list = list_a();
  // The doc count 4 × NUM_POSTINGS equals NUM_DOCS, the count the on-disk segment's meta gives.
  const float idf = bm25_idf(4 * NUM_POSTINGS, list.doc_count());
  for (auto _ : state) {
    // Scorer and collector are rebuilt in each iteration, so every pass scores the whole list from
    // its start.
    TermScorer scorer(list.iterator(), idf, 2.5f);
    TopKCollector collector(10);
    scorer.collect_all(collector);
    auto hits = std::move(collector).into_sorted_vec();
    benchmark::DoNotOptimize(hits.data());
  }
  report(state, NUM_POSTINGS);
}
BENCHMARK(BM_ScorerSingleTermTop10)->Unit(benchmark::kMillisecond);

void BM_ScorerTwoTermMustTop10(benchmark::State& state) {
  const auto& a = list_a();
  const auto& b = list_b();
  const float idf_a = bm25_idf(4 * NUM_POSTINGS, a.doc_count());
  const float idf_b = bm25_idf(4 * NUM_POSTINGS, b.doc_count());
  for (auto _ : state) {
    BooleanScorer::Scorers must;
    must.push_back(std::make_unique<TermScorer>(a.iterator(), idf_a, 2.5f));
    must.push_back(std::make_unique<TermScorer>(b.iterator(), idf_b, 2.5f));
    // The two term scorers are the first argument; the other two groups are empty.
    BooleanScorer scorer(std::move(must), {}, {});
    TopKCollector collector(10);
    scorer.collect_all(collector);
    auto hits = std::move(collector).into_sorted_vec();
    benchmark::DoNotOptimize(hits.data());
  }
  // Both lists' full lengths count as searched postings, whatever the intersection skips.
  report(state, 2 * static_cast<std::int64_t>(NUM_POSTINGS));
}
BENCHMARK(BM_ScorerTwoTermMustTop10)->Unit(benchmark::kMillisecond);

void run_search(benchmark::State& state, const Query& query, std::int64_t postings) {
  const SegmentReader& reader = bench_segment();
  for (auto _ : state) {
    auto hits = search_segment(reader, query, 10);
    // Both queries match far more than 10 documents, so fewer than 10 hits or an error aborts the
    // process.
    if (!hits || hits->size() != 10) std::abort();
    benchmark::DoNotOptimize(hits->data());
  }
  report(state, postings);
}

void BM_SearchSegmentSingleTermTop10(benchmark::State& state) {
  // Field 0 and term "a" name the list that holds list_a's postings.
  run_search(state, TermQuery(0, "a"), NUM_POSTINGS);
}
BENCHMARK(BM_SearchSegmentSingleTermTop10)->Unit(benchmark::kMillisecond);

void BM_SearchSegmentTwoTermMustTop10(benchmark::State& state) {
  run_search(state, BooleanQuery().must(TermQuery(0, "a")).must(TermQuery(0, "b")),
             2 * static_cast<std::int64_t>(NUM_POSTINGS));
}
BENCHMARK(BM_SearchSegmentTwoTermMustTop10)->Unit(benchmark::kMillisecond);

// --- Zipf segment ----------------------------------------------------------------------

constexpr std::uint32_t ZIPF_DOCS = 1'000'000;
constexpr std::uint32_t ZIPF_WORDS = 50'000;

struct ZipfSegment {
  std::filesystem::path dir;
  std::optional<SegmentReader> reader;
  std::vector<std::uint32_t> doc_freq;  // by word rank

  ZipfSegment() {
    dir = std::filesystem::temp_directory_path() /
          ("kavori-zipf-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    std::vector<double> weights(ZIPF_WORDS);
    // Weight 1/(rank + 1) gives w0 1, w1 0.5, w100 1/101 and w10000 1/10001. The weights sum to
    // about 11.4, so w0 makes up about 8.8% of all words drawn.
    for (std::uint32_t r = 0; r < ZIPF_WORDS; ++r) weights[r] = 1.0 / (r + 1);
    std::discrete_distribution<std::uint32_t> word(weights.begin(), weights.end());
    // Lengths of 4 to 19 inclusive average 11.5 words, so w0 lands in roughly 60% of documents.
    std::uniform_int_distribution<int> length(4, 19);
    std::mt19937_64 rng(1);
    std::vector<std::vector<testing::Posting>> postings(ZIPF_WORDS);
    std::uint64_t tokens = 0;
    std::vector<std::uint32_t> words;
    for (std::uint32_t doc = 0; doc < ZIPF_DOCS; ++doc) {
      words.clear();
      for (int n = length(rng); n > 0; --n) words.push_back(word(rng));
      tokens += words.size();
      // Sorting puts repeats of a word side by side, so each run becomes one posting whose term
      // frequency is the run length. For example, words 3, 0, 3 give w0 tf 1 and w3 tf 2. Docs are
      // visited in order, so every list is ascending.
      std::sort(words.begin(), words.end());
      for (std::size_t i = 0; i < words.size();) {
        std::size_t j = i;
        while (j < words.size() && words[j] == words[i]) ++j;
        postings[words[i]].emplace_back(doc, static_cast<std::uint32_t>(j - i));
        i = j;
      }
    }
    // Terms in ascending key order, as the dictionary needs them.
    std::vector<std::pair<std::string, std::uint32_t>> names;
    for (std::uint32_t r = 0; r < ZIPF_WORDS; ++r) {
      // Words never drawn get no term, and their doc_freq stays 0.
      if (!postings[r].empty()) names.emplace_back("w" + std::to_string(r), r);
    }
    std::sort(names.begin(), names.end());
    testing::PostingsWriter post;
    std::vector<testing::TermEntry> entries;
    doc_freq.assign(ZIPF_WORDS, 0);
    for (const auto& [name, r] : names) {
      entries.push_back({testing::term_key(0, name), post.add(postings[r])});
      // doc_freq records each list's length, which is the number of postings a query on that word
      // walks.
      doc_freq[r] = static_cast<std::uint32_t>(postings[r].size());
    }
    // Segment id 2 is used for the file names, the meta and SegmentReader::open alike.
    const SegmentFiles files = SegmentFiles::make(2);
    // The token count includes repeats within a document.
    const std::vector<std::pair<std::uint32_t, FieldStats>> stats{{0, {tokens, ZIPF_DOCS}}};
    testing::write_bytes_to_file(dir / files.terms_path, testing::write_sstable(entries).bytes);
    testing::write_bytes_to_file(dir / files.postings_path, post.bytes());
    testing::write_bytes_to_file(
        dir / files.store_path,
        testing::write_store(std::vector<std::string>{R"({"field_values":[]})"}));
    testing::write_bytes_to_file(dir / files.meta_path, testing::write_meta(2, ZIPF_DOCS, stats));
    auto schema = json::from_json_str<Schema>(
        R"({"fields":[{"name":"body","field_type":"text","indexed":true,"stored":false}],)"
        R"("name_to_field":{"body":0}})");
    if (!schema) std::abort();
    if (auto opened =
            SegmentReader::open(FsDirectory(dir.string()), 2,
                                std::make_shared<const Schema>(std::move(*schema)), 0, 16)) {
      reader.emplace(std::move(*opened));
    }
    if (!reader) std::abort();
  }
  ~ZipfSegment() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const ZipfSegment& zipf_segment() {
  // Built on first use, usually by zipf_postings while a benchmark's arguments are evaluated, so
  // outside the timed loop.
  static const ZipfSegment segment;
  return segment;
}

// By the weights above, MEDIUM appears in about 10,000 documents and RARE in about 100.
constexpr std::uint32_t FREQUENT = 0, FREQUENT2 = 1, MEDIUM = 100, RARE = 10000;

std::string zipf_word(std::uint32_t rank) { return "w" + std::to_string(rank); }

// The count covers every posting of every list named, whether or not the query visits them all.
std::int64_t zipf_postings(std::initializer_list<std::uint32_t> ranks) {
  std::int64_t n = 0;
  for (std::uint32_t r : ranks) n += zipf_segment().doc_freq[r];
  return n;
}

void run_zipf(benchmark::State& state, const Query& query, std::int64_t postings) {
  const SegmentReader& reader = *zipf_segment().reader;
  for (auto _ : state) {
    auto hits = search_segment(reader, query, 10);
    // Every Zipf query used here matches more than 10 documents, so any other result aborts.
    if (!hits || hits->size() != 10) std::abort();
    benchmark::DoNotOptimize(hits->data());
  }
  report(state, postings);
  // The raw postings count is reported alongside, which tells the variants' sizes apart.
  state.counters["postings"] = static_cast<double>(postings);
}

// The same query through the generic BooleanScorer: one virtual call per child and document.
void run_zipf_reference(benchmark::State& state, const BooleanQuery& query, std::int64_t postings) {
  const SegmentReader& reader = *zipf_segment().reader;
  for (auto _ : state) {
    // A generic scorer is built anew in every iteration, so its construction is timed along with
    // the scoring.
    auto scorer = query.generic_scorer(reader);
    if (!scorer) std::abort();
    // The qualified Scorer::collect_all call below runs the base implementation directly,
    // bypassing any override the scorer has.
    TopKCollector collector(10, reader.num_docs());
    (*scorer)->Scorer::collect_all(collector);
    auto hits = std::move(collector).into_sorted_vec();
    if (hits.size() != 10) std::abort();
    benchmark::DoNotOptimize(hits.data());
  }
  report(state, postings);
  state.counters["postings"] = static_cast<double>(postings);
}

// Adds one should clause per rank, then sets pruning on the moved query.
BooleanQuery should_query(std::initializer_list<std::uint32_t> ranks, bool pruning) {
  BooleanQuery q;
  for (std::uint32_t r : ranks) q.should(std::make_unique<TermQuery>(0, zipf_word(r)));
  return std::move(q).with_pruning(pruning);
}

void BM_ZipfTermFrequent(benchmark::State& state) {
  run_zipf(state, TermQuery(0, zipf_word(FREQUENT)), zipf_postings({FREQUENT}));
}
BENCHMARK(BM_ZipfTermFrequent)->Unit(benchmark::kMicrosecond);

// Arguments: pruning (1) or not (0).
void BM_ZipfShouldFrequentFrequent(benchmark::State& state) {
  // The argument picks pruning; the postings count is the same either way.
  run_zipf(state, should_query({FREQUENT, FREQUENT2}, state.range(0) != 0),
           zipf_postings({FREQUENT, FREQUENT2}));
}
BENCHMARK(BM_ZipfShouldFrequentFrequent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// RARE, in about 100 documents, is set against w0, in about 600,000.
void BM_ZipfShouldFrequentRare(benchmark::State& state) {
  run_zipf(state, should_query({FREQUENT, RARE}, state.range(0) != 0),
           zipf_postings({FREQUENT, RARE}));
}
BENCHMARK(BM_ZipfShouldFrequentRare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ZipfShouldFourTerms(benchmark::State& state) {
  run_zipf(state, should_query({FREQUENT, FREQUENT2, MEDIUM, RARE}, state.range(0) != 0),
           zipf_postings({FREQUENT, FREQUENT2, MEDIUM, RARE}));
}
BENCHMARK(BM_ZipfShouldFourTerms)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ZipfMustTwoTerms(benchmark::State& state) {
  run_zipf(state,
           BooleanQuery()
               .must(TermQuery(0, zipf_word(FREQUENT)))
               .must(TermQuery(0, zipf_word(FREQUENT2))),
           zipf_postings({FREQUENT, FREQUENT2}));
}
BENCHMARK(BM_ZipfMustTwoTerms)->Unit(benchmark::kMicrosecond);

void BM_ZipfMustMustNot(benchmark::State& state) {
  // Both lists count as postings, including the excluded word's list.
  run_zipf(state,
           BooleanQuery()
               .must(TermQuery(0, zipf_word(FREQUENT)))
               .must_not(TermQuery(0, zipf_word(FREQUENT2))),
           zipf_postings({FREQUENT, FREQUENT2}));
}
BENCHMARK(BM_ZipfMustMustNot)->Unit(benchmark::kMicrosecond);

void BM_ZipfReferenceShouldFrequentFrequent(benchmark::State& state) {
  // Pruning is off, so this matches Arg(0) of the should benchmark.
  run_zipf_reference(state, should_query({FREQUENT, FREQUENT2}, false),
                     zipf_postings({FREQUENT, FREQUENT2}));
}
BENCHMARK(BM_ZipfReferenceShouldFrequentFrequent)->Unit(benchmark::kMicrosecond);

void BM_ZipfReferenceMustTwoTerms(benchmark::State& state) {
  run_zipf_reference(state,
                     BooleanQuery()
                         .must(TermQuery(0, zipf_word(FREQUENT)))
                         .must(TermQuery(0, zipf_word(FREQUENT2))),
                     zipf_postings({FREQUENT, FREQUENT2}));
}
BENCHMARK(BM_ZipfReferenceMustTwoTerms)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavori

BENCHMARK_MAIN();

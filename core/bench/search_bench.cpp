// Segment search: a single-term top-10 over 1,000,000 postings and a two-term must query,
// reported in ns per posting of the lists searched ("ns_per_posting"). The Scorer variants
// drive scorers over in-memory lists; the SearchSegment variants run search_segment on a
// segment written to a temporary directory, term lookup and `.post` read included.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

constexpr std::uint32_t NUM_DOCS = 4 * NUM_POSTINGS;

// Docs with random gaps of 1 to 4 (so two lists overlap on about a third of their docs)
// and term frequencies skewed towards small values, as in text.
std::vector<testing::Posting> make_postings(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<testing::Posting> postings;
  postings.reserve(NUM_POSTINGS);
  std::uint32_t doc = 0;
  std::geometric_distribution<std::uint32_t> tf(0.4);
  for (std::uint32_t i = 0; i < NUM_POSTINGS; ++i) {
    doc += 1 + rng() % 4;
    postings.emplace_back(doc, 1 + tf(rng));
  }
  return postings;
}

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
    entries.push_back({testing::term_key(0, "a"), post.add(make_postings(1))});
    entries.push_back({testing::term_key(0, "b"), post.add(make_postings(2))});
    const SegmentFiles files = SegmentFiles::make(1);
    const std::vector<std::pair<std::uint32_t, FieldStats>> stats{{0, {10 * NUM_DOCS, NUM_DOCS}}};
    testing::write_bytes_to_file(dir / files.terms_path, testing::write_sstable(entries).bytes);
    testing::write_bytes_to_file(dir / files.postings_path, post.bytes());
    testing::write_bytes_to_file(
        dir / files.store_path,
        testing::write_store(std::vector<std::string>{R"({"field_values":[]})"}));
    testing::write_bytes_to_file(dir / files.meta_path, testing::write_meta(1, NUM_DOCS, stats));
    auto schema = json::from_json_str<Schema>(
        R"({"fields":[{"name":"body","field_type":"text","indexed":true,"stored":false}],)"
        R"("name_to_field":{"body":0}})");
    if (!schema) std::abort();
    if (auto opened =
            SegmentReader::open(FsDirectory(dir.string()), 1,
                                std::make_shared<const Schema>(std::move(*schema)), 0, 16)) {
      reader.emplace(std::move(*opened));
    }
    if (!reader) std::abort();
  }
  ~BenchSegment() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const SegmentReader& bench_segment() {
  static const BenchSegment segment;
  return *segment.reader;
}

void report(benchmark::State& state, std::int64_t postings_per_search) {
  state.SetItemsProcessed(state.iterations() * postings_per_search);
  state.counters["ns_per_posting"] = benchmark::Counter(
      static_cast<double>(postings_per_search) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ScorerSingleTermTop10(benchmark::State& state) {
  const auto& list = list_a();
  const float idf = bm25_idf(4 * NUM_POSTINGS, list.doc_count());
  for (auto _ : state) {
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
    BooleanScorer scorer(std::move(must), {}, {});
    TopKCollector collector(10);
    scorer.collect_all(collector);
    auto hits = std::move(collector).into_sorted_vec();
    benchmark::DoNotOptimize(hits.data());
  }
  report(state, 2 * static_cast<std::int64_t>(NUM_POSTINGS));
}
BENCHMARK(BM_ScorerTwoTermMustTop10)->Unit(benchmark::kMillisecond);

void run_search(benchmark::State& state, const Query& query, std::int64_t postings) {
  const SegmentReader& reader = bench_segment();
  for (auto _ : state) {
    auto hits = search_segment(reader, query, 10);
    if (!hits || hits->size() != 10) std::abort();
    benchmark::DoNotOptimize(hits->data());
  }
  report(state, postings);
}

void BM_SearchSegmentSingleTermTop10(benchmark::State& state) {
  run_search(state, TermQuery(0, "a"), NUM_POSTINGS);
}
BENCHMARK(BM_SearchSegmentSingleTermTop10)->Unit(benchmark::kMillisecond);

void BM_SearchSegmentTwoTermMustTop10(benchmark::State& state) {
  run_search(state, BooleanQuery().must(TermQuery(0, "a")).must(TermQuery(0, "b")),
             2 * static_cast<std::int64_t>(NUM_POSTINGS));
}
BENCHMARK(BM_SearchSegmentTwoTermMustTop10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavori

BENCHMARK_MAIN();

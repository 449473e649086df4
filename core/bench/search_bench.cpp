// Segment search: a single-term top-10 over 1,000,000 postings and a two-term must query,
// reported in ns per posting of the lists searched ("ns_per_posting").

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "query/boolean.h"
#include "query/collector.h"
#include "query/term_scorer.h"
#include "structures/postings/posting.h"

namespace kavori {
namespace {

constexpr std::uint32_t NUM_POSTINGS = 1'000'000;

// Docs with random gaps of 1 to 4 (so two lists overlap on about a third of their docs)
// and term frequencies skewed towards small values, as in text.
BlockPostingList make_list(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> postings;
  postings.reserve(NUM_POSTINGS);
  std::uint32_t doc = 0;
  std::geometric_distribution<std::uint32_t> tf(0.4);
  for (std::uint32_t i = 0; i < NUM_POSTINGS; ++i) {
    doc += 1 + rng() % 4;
    postings.emplace_back(doc, 1 + tf(rng));
  }
  return BlockPostingList::from_postings(postings);
}

const BlockPostingList& list_a() {
  static const BlockPostingList list = make_list(1);
  return list;
}
const BlockPostingList& list_b() {
  static const BlockPostingList list = make_list(2);
  return list;
}

void report(benchmark::State& state, std::int64_t postings_per_search) {
  state.SetItemsProcessed(state.iterations() * postings_per_search);
  state.counters["ns_per_posting"] = benchmark::Counter(
      static_cast<double>(postings_per_search) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SingleTermTop10(benchmark::State& state) {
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
BENCHMARK(BM_SingleTermTop10)->Unit(benchmark::kMillisecond);

void BM_TwoTermMustTop10(benchmark::State& state) {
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
BENCHMARK(BM_TwoTermMustTop10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavori

BENCHMARK_MAIN();

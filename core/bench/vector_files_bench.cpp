// Building RaBitQ codebooks and parsing PQ codebook / coarse-centroids files: the work a
// segment open does per inverted-file entry.

#include <benchmark/benchmark.h>

#include <vector>

#include "structures/vector/quantization/pq.h"
#include "structures/vector/quantization/rabitq.h"
#include "support/vectors_writer.h"

namespace {

using namespace kavori;

void BM_RaBitQCodebook(benchmark::State& state) {
  const RaBitQConfig config{static_cast<std::uint64_t>(state.range(0)), 4, 42};
  for (auto _ : state) {
    auto cb = make_rabitq_codebook(config);
    benchmark::DoNotOptimize(cb);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RaBitQCodebook)->Arg(128)->Arg(768)->Arg(4096);

// A 768-dimensional codebook, 96 subspaces of 8 dimensions, 256 centroids each, with a
// rotation and norms: about 3 MiB.
void BM_PQCodebookParse(benchmark::State& state) {
  testing::PQCodebookContent s;
  s.dim = 768;
  s.num_subspaces = 96;
  s.subspace_dim = 8;
  s.num_centroids = 256;
  s.rotation = std::vector<float>(768 * 768, 0.5f);
  s.centroids.assign(96 * 256 * 8, 0.25f);
  s.norms = std::vector<float>(96 * 256, 1.0f);
  const auto bytes = testing::pq_codebook_bytes(s);
  for (auto _ : state) {
    auto cb = PQCodebook::parse(bytes);
    benchmark::DoNotOptimize(cb);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PQCodebookParse);

// 4096 clusters of 768 dimensions: 12 MiB.
void BM_CoarseCentroidsParse(benchmark::State& state) {
  testing::CoarseCentroidsContent s;
  s.num_clusters = 4096;
  s.dim = 768;
  s.centroids.assign(4096 * 768, 0.5f);
  const auto bytes = testing::coarse_centroids_bytes(s);
  for (auto _ : state) {
    auto cc = CoarseCentroids::parse(bytes);
    benchmark::DoNotOptimize(cc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_CoarseCentroidsParse);

}  // namespace
BENCHMARK_MAIN();

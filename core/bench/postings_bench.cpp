// Posting lists and term-dictionary lookups.
//
//   BM_DecodeBlocks/<gap>       decoding alone: every block of a 1,000,000-posting list
//                               loaded in turn (items = postings)
//   BM_Iterate/<gap>            a cursor walking the whole list with advance() (items =
//                               postings; decoding included)
//   BM_SeekStride/<stride>      seek() to every stride-th doc id (items = seeks)
//   BM_SSTableGetCached         SSTable::get of existing keys whose blocks are all cached
//                               (items = lookups)
// <gap> is the largest doc-id gap: 8 keeps deltas in one varint byte, 1000 needs two.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "directories/directory.h"
#include "structures/postings/posting.h"
#include "structures/sstable.h"
#include "support/postings_writer.h"
#include "support/sstable_writer.h"
#include "support/store_files.h"
#include "support/test_util.h"

namespace kavori {
namespace {

constexpr std::size_t NUM_POSTINGS = 1'000'000;

// Builds 1,000,000 postings starting at doc 0, with gaps drawn uniformly from 1 to max_gap and
// term frequencies from 1 to 5. It then serializes and deserializes them, so the list has its
// stored form. With max_gap 1000 the last doc stays below 999,999,000, within uint32. A list that
// fails to deserialize aborts the process.
BlockPostingList make_list(std::uint32_t max_gap) {
  std::mt19937 rng(17);
  std::vector<testing::Posting> postings;
  postings.reserve(NUM_POSTINGS);
  std::uint32_t doc = 0;
  for (std::size_t i = 0; i < NUM_POSTINGS; ++i) {
    postings.emplace_back(doc, 1 + rng() % 5);
    doc += 1 + rng() % max_gap;
  }
  auto list = BlockPostingList::deserialize(testing::serialize_postings(postings));
  if (!list) std::abort();
  return *list;
}

void BM_DecodeBlocks(benchmark::State& state) {
  const auto list = make_list(static_cast<std::uint32_t>(state.range(0)));
  // One iterator is reused and each block is loaded by index. Summing each block's last doc keeps
  // the decoding from being optimized away.
  auto it = list.iterator();
  const std::size_t blocks = list.num_blocks();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      it.load_block(b);
      sum += it.block_docs().back();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_POSTINGS));
  // Takes iterations × NUM_POSTINGS as a rate over the measured time and inverts it, so the
  // counter shows time per posting rather than postings per second.
  state.counters["ns_per_posting"] = benchmark::Counter(
      static_cast<double>(NUM_POSTINGS),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeBlocks)->Arg(8)->Arg(1000);

void BM_Iterate(benchmark::State& state) {
  const auto list = make_list(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh cursor is made each iteration, so its setup and the first block's decoding are timed
    // too.
    auto it = list.iterator();
    std::uint64_t sum = 0;
    for (std::uint32_t d = it.doc(); d != TERMINATED; d = it.advance()) sum += d + it.term_freq();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_POSTINGS));
  state.counters["ns_per_posting"] = benchmark::Counter(
      static_cast<double>(NUM_POSTINGS),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Iterate)->Arg(8)->Arg(1000);

void BM_SeekStride(benchmark::State& state) {
  const auto list = make_list(8);
  const auto stride = static_cast<std::uint32_t>(state.range(0));
  // Counts seeks over all iterations, because each pass makes as many seeks as it needs.
  std::int64_t seeks = 0;
  for (auto _ : state) {
    auto it = list.iterator();
    std::uint64_t sum = 0;
    // Each target is the doc found plus stride, so targets always grow and the loop ends at
    // TERMINATED. Gaps average 4.5, so the list ends near doc 4,500,000, and stride 100000 makes
    // about 45 seeks per pass.
    for (std::uint32_t target = 0; it.seek(target) != TERMINATED; target = it.doc() + stride) {
      sum += it.term_freq();
      ++seeks;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(seeks);
}
BENCHMARK(BM_SeekStride)->Arg(10)->Arg(1000)->Arg(100000);

void BM_SSTableGetCached(benchmark::State& state) {
  std::vector<testing::TermEntry> entries;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    char term[16];
    // Zero-padded names make string order match i, so the entries come out in ascending order.
    std::snprintf(term, sizeof term, "term%06u", i);
    entries.push_back({testing::term_key(1, term), TermInfo::make_external(0, i, 10)});
  }
  testing::SSTableWriterOptions options;
  // 64 entries per block gives 313 blocks for 20,000 entries.
  options.entries_per_block = 64;
  options.bloom = true;
  testing::TempDir dir;
  testing::write_bytes_to_file(dir.path() / "b.terms",
                               testing::write_sstable(entries, options).bytes);
  auto handle = FsDirectory(dir.str()).open_lazy("b.terms");
  if (!handle) std::abort();
  auto table = SSTable::open(*handle, 1024);
  if (!table) std::abort();
  // Every key must be found once before timing, which loads every block.
  for (const auto& e : entries) {
    if (!(*table)->get(e.key)) std::abort();  // warm every block
  }
  std::mt19937 rng(5);
  // 4,096 random picks are drawn beforehand to keep random generation out of the timed loop; the
  // loop cycles through them.
  std::vector<std::size_t> order(4096);
  for (auto& o : order) o = rng() % entries.size();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = (*table)->get(entries[order[i++ % order.size()]].key);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SSTableGetCached);

}  // namespace
}  // namespace kavori

BENCHMARK_MAIN();

// Fetching random documents from a store of 100,000 documents, one fetch per iteration (so
// the reported time is per document).
//   cold:   every fetch misses the cache (capacity 1 over ~3,100 blocks): a ranged file read,
//           a block decompression, the record walk and the JSON decode;
//   cached: the fetched blocks are all in the cache (the default 256 blocks, fetches spread
//           over those): the cache lookup, the record walk and the JSON decode.
// Each runs with and without a dictionary.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "directories/directory.h"
#include "schema.h"
#include "segment/store.h"
#include "support/store_files.h"
#include "support/store_writer.h"
#include "support/test_util.h"

namespace kavori {
namespace {

constexpr std::uint32_t NUM_DOCS = 100'000;
constexpr std::uint32_t DOCS_PER_BLOCK = 32;
constexpr std::size_t DEFAULT_CACHE_BLOCKS = 256;

// A record of three text fields and a number, about 400 bytes of JSON.
std::string record(std::uint32_t id, std::mt19937& rng) {
  static const char* WORDS[] = {"river",  "stone",  "lantern", "harbour", "meadow",  "copper",
                                "violet", "signal", "orchard", "quartz",  "thunder", "maple",
                                "engine", "silver", "canyon",  "feather"};
  auto sentence = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += WORDS[rng() % 16];
    }
    return s;
  };
  return R"({"field_values":[[0,{"text":")" + sentence(6) + R"("}],[1,{"text":")" + sentence(40) +
         R"("}],[2,{"text":")" + sentence(8) + R"("}],[3,{"u64":)" + std::to_string(id) + "}]]}";
}

struct Fixture {
  testing::TempDir dir;
  LazyFileHandle plain;
  LazyFileHandle with_dict;
  std::size_t bytes = 0;

  Fixture() {
    std::mt19937 rng(42);
    std::vector<std::string> records;
    records.reserve(NUM_DOCS);
    for (std::uint32_t i = 0; i < NUM_DOCS; ++i) records.push_back(record(i, rng));
    for (const auto& r : records) bytes += r.size();

    testing::StoreWriterOptions options;
    options.docs_per_block = DOCS_PER_BLOCK;
    write("plain.store", testing::write_store(records, options));
    options.dictionary = testing::train_dictionary(std::span(records).first(2000), 16 * 1024);
    write("dict.store", testing::write_store(records, options));

    FsDirectory fs(dir.str());
    auto a = fs.open_lazy("plain.store");
    auto b = fs.open_lazy("dict.store");
    if (!a || !b) std::abort();
    plain = *a;
    with_dict = *b;
  }

  void write(const char* name, const std::vector<std::uint8_t>& file) {
    testing::write_bytes_to_file(dir.path() / name, file);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, bool dictionary, bool cached) {
  Fixture& f = fixture();
  const Schema schema;
  auto reader =
      StoreReader::open(dictionary ? f.with_dict : f.plain, cached ? DEFAULT_CACHE_BLOCKS : 1);
  if (!reader) {
    state.SkipWithError(reader.error().message.c_str());
    return;
  }
  const StoreReader& store = **reader;
  // Cached: ids spread over as many blocks as the cache holds, all loaded before timing.
  const std::uint32_t span = cached ? DEFAULT_CACHE_BLOCKS * DOCS_PER_BLOCK : NUM_DOCS;
  if (cached) {
    for (std::uint32_t id = 0; id < span; id += DOCS_PER_BLOCK) {
      if (!store.get(id, schema)) std::abort();
    }
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> pick(0, span - 1);
  for (auto _ : state) {
    auto doc = store.get(pick(rng), schema);
    if (!doc || !doc->has_value()) {
      state.SkipWithError("fetch failed");
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_doc"] = static_cast<double>(f.bytes) / NUM_DOCS;
}

void BM_StoreGetCold(benchmark::State& state) { run(state, false, false); }
void BM_StoreGetColdDictionary(benchmark::State& state) { run(state, true, false); }
void BM_StoreGetCached(benchmark::State& state) { run(state, false, true); }
void BM_StoreGetCachedDictionary(benchmark::State& state) { run(state, true, true); }

BENCHMARK(BM_StoreGetCold);
BENCHMARK(BM_StoreGetColdDictionary);
BENCHMARK(BM_StoreGetCached);
BENCHMARK(BM_StoreGetCachedDictionary);

}  // namespace
}  // namespace kavori

BENCHMARK_MAIN();

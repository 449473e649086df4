// Loading one 4 KiB block as the term dictionary and the document store do: a cache lookup,
// and on a miss a ranged read through a FileSlice, decompression (with or without the
// file's dictionary) and an insertion. Reported per block.
//
//   BM_BlockLoad/uncached/...      every lookup misses (the file is read each time)
//   BM_BlockLoad/cached/...        every lookup hits
//   BM_DecompressFreshContext      the cost the prepared dictionary avoids: a new context
//                                  with the dictionary loaded for every block

#include <benchmark/benchmark.h>
#include <zdict.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "directories/directory.h"
#include "structures/block_cache.h"
#include "structures/decompress.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t BLOCK = 4096;
constexpr std::size_t NUM_BLOCKS = 256;

Bytes records(unsigned seed, std::size_t n) {
  std::string s;
  unsigned x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "{\"id\":" + std::to_string(x % 100000) + ",\"title\":\"entry " +
         std::to_string((x >> 7) % 5000) + "\",\"body\":\"lorem ipsum dolor " +
         std::to_string((x >> 13) % 997) + " sit amet consectetur\"}";
  }
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes train_dictionary() {
  Bytes samples;
  std::vector<std::size_t> sizes;
  for (unsigned i = 0; i < 2000; ++i) {
    Bytes r = records(100000 + i, 600);
    samples.insert(samples.end(), r.begin(), r.end());
    sizes.push_back(r.size());
  }
  Bytes dict(64 * 1024);
  const std::size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(),
                                              sizes.data(), static_cast<unsigned>(sizes.size()));
  dict.resize(ZDICT_isError(n) ? 0 : n);
  return dict;
}

Bytes compress(const Bytes& content, const Bytes* dict) {
  Bytes out(ZSTD_compressBound(content.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::size_t n =
      dict ? ZSTD_compress_usingDict(cctx, out.data(), out.size(), content.data(), content.size(),
                                     dict->data(), dict->size(), 3)
           : ZSTD_compressCCtx(cctx, out.data(), out.size(), content.data(), content.size(), 3);
  ZSTD_freeCCtx(cctx);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A file of NUM_BLOCKS compressed blocks, opened lazily, and where each block lies.
struct Fixture {
  testing::TempDir dir;
  Bytes dict_bytes;
  std::unique_ptr<DecompressionDictionary> dict;
  FileSlice slice;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;  // [start, end)

  explicit Fixture(bool with_dict) {
    if (with_dict) {
      dict_bytes = train_dictionary();
      dict = std::make_unique<DecompressionDictionary>(dict_bytes);
    }
    Bytes file;
    for (std::size_t i = 0; i < NUM_BLOCKS; ++i) {
      Bytes c =
          compress(records(static_cast<unsigned>(i), BLOCK), with_dict ? &dict_bytes : nullptr);
      blocks.emplace_back(file.size(), file.size() + c.size());
      file.insert(file.end(), c.begin(), c.end());
    }
    std::ofstream(dir.path() / "blocks", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    FsDirectory fs(dir.str());
    auto h = fs.open_lazy("blocks");
    if (h) slice = FileSlice(*h, 0, h->file_size());
  }

  // The owner's cached block load.
  Block load(BlockCache<std::uint64_t>& cache, std::size_t i) const {
    const auto [start, end] = blocks[i];
    if (auto hit = cache.get(start); hit && *hit) return std::move(**hit);
    auto compressed = slice.read_bytes_range(start, end);
    if (!compressed) return nullptr;
    auto raw = dict ? decompress_with_dictionary(compressed->as_slice(), *dict)
                    : decompress(compressed->as_slice());
    if (!raw) return nullptr;
    auto block = std::make_shared<const Bytes>(std::move(*raw));
    cache.insert(start, block);
    return block;
  }
};

void BM_BlockLoad(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  const bool with_dict = state.range(1) != 0;
  static Fixture plain(false), dicted(true);
  const Fixture& f = with_dict ? dicted : plain;
  // Capacity 1 and a cycle over all blocks: every lookup misses. Capacity 256: all hit.
  BlockCache<std::uint64_t> cache(cached ? NUM_BLOCKS : 1);
  if (cached) {
    for (std::size_t i = 0; i < NUM_BLOCKS; ++i) f.load(cache, i);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    Block b = f.load(cache, i);
    if (!b) {
      state.SkipWithError("block load failed");
      break;
    }
    benchmark::DoNotOptimize(b->data());
    i = (i + 1) % NUM_BLOCKS;
  }
  state.SetLabel(std::string(cached ? "cached" : "uncached") +
                 (with_dict ? ", dictionary " + std::to_string(f.dict_bytes.size()) + " B"
                            : ", no dictionary"));
}
BENCHMARK(BM_BlockLoad)
    ->ArgNames({"cached", "dict"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// Decompression alone, the prepared way and the naive way.
void BM_DecompressPrepared(benchmark::State& state) {
  static Fixture f(true);
  std::vector<Bytes> frames;
  for (const auto& [s, e] : f.blocks) frames.push_back(f.slice.read_bytes_range(s, e)->to_vec());
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = decompress_with_dictionary(frames[i], *f.dict);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % frames.size();
  }
}
BENCHMARK(BM_DecompressPrepared)->Unit(benchmark::kMicrosecond);

void BM_DecompressFreshContext(benchmark::State& state) {
  static Fixture f(true);
  std::vector<Bytes> frames;
  for (const auto& [s, e] : f.blocks) frames.push_back(f.slice.read_bytes_range(s, e)->to_vec());
  std::size_t i = 0;
  Bytes out(BLOCK);
  for (auto _ : state) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_DCtx_loadDictionary(dctx, f.dict_bytes.data(), f.dict_bytes.size());
    std::size_t n =
        ZSTD_decompressDCtx(dctx, out.data(), out.size(), frames[i].data(), frames[i].size());
    benchmark::DoNotOptimize(n);
    ZSTD_freeDCtx(dctx);
    i = (i + 1) % frames.size();
  }
}
BENCHMARK(BM_DecompressFreshContext)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavori

BENCHMARK_MAIN();

// The storage path as a user of the index sees it, on indexes written to a temporary
// directory by the test writer (their files stay in the page cache):
//
//   BM_TermExternal10Segments   a term with a few dozen postings, stored in `.post` (not
//                               inline), in each of 10 segments: top-10 of every segment,
//                               the same term again and again (dictionary blocks cached, the
//                               posting lists read each time)
//   BM_GetDocumentRandom        Index::doc of random ids over 126,236 documents in 2 segments,
//                               8 documents per store block, a zstd dictionary (almost every
//                               fetch misses the 256-block caches)
//   BM_GetDocumentCached        the same id again and again
//   BM_IndexOpen/2, /10         Index::open of the 2-segment index above and of the
//                               10-segment one; the index is kept until the iteration's end
//                               and dropped outside the timing
//   BM_Reload/10                Index::reload of the 10-segment index

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/mod.h"
#include "query/collector.h"
#include "query/term.h"
#include "support/index_writer.h"
#include "support/store_writer.h"

namespace kavori {
namespace {

const char* SCHEMA = R"({"fields":[
  {"name":"title","field_type":"text","indexed":true,"stored":true},
  {"name":"body","field_type":"text","indexed":true,"stored":true},
  {"name":"year","field_type":"u64","indexed":false,"stored":true}],
  "name_to_field":{"title":0,"body":1,"year":2}})";

constexpr std::uint32_t DOC_COUNT = 126'236;
constexpr int TERM_SEGMENTS = 10;
constexpr int TERM_SEGMENT_DOCS = 3000;
constexpr int NEEDLES_PER_SEGMENT = 40;

class Words {
 public:
  explicit Words(unsigned seed) : rng_(seed) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 40'000; ++i) {
      std::string w;
      const int len = 3 + static_cast<int>(rng_() % 7);
      for (int j = 0; j < len; ++j) w += letters[rng_() % 26];
      vocab_.push_back(w);
    }
  }
  // n words, a few common and a long tail of rare ones.
  std::string text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(1e-9, 1.0)(rng_);
      const std::size_t rank = static_cast<std::size_t>(std::pow(u, -1.0 / 1.1)) - 1;
      if (i) s += ' ';
      s += vocab_[std::min(rank, vocab_.size() - 1)];
    }
    return s;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocab_;
};

std::string record(const std::string& title, const std::string& body, int year) {
  std::string r = R"({"field_values":[[0,{"text":")";
  r += title;
  r += R"("}],[1,{"text":")";
  r += body;
  r += R"("}],[2,{"u64":)";
  r += std::to_string(year);
  r += "}]]}";
  return r;
}

std::filesystem::path bench_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("kavori-storage-bench-" + std::to_string(std::random_device{}()) + "-" + name);
  std::filesystem::create_directories(dir);
  return dir;
}

// Written once per process, removed at exit.
struct BenchIndexes {
  std::filesystem::path docs = bench_dir("docs");
  std::filesystem::path terms = bench_dir("terms");

  BenchIndexes() {
    Words words(12345);
    {
      testing::IndexWriterOptions options;
      options.store.docs_per_block = 8;
      std::vector<testing::SegmentSpec> segments(2);
      std::vector<std::string> samples;
      for (std::uint32_t i = 0; i < DOC_COUNT; ++i) {
        auto& s = segments[i < DOC_COUNT / 2 ? 0 : 1];
        s.documents.push_back(
            record(words.text(4), words.text(30), 1900 + static_cast<int>(i % 120)));
        if (samples.size() < 2000) samples.push_back(s.documents.back());
      }
      segments[0].id = 1;
      segments[1].id = 2;
      options.store.dictionary = testing::train_dictionary(samples, 4096);
      if (!testing::write_index(docs.string(), SCHEMA, segments, options)) std::abort();
    }
    {
      std::vector<testing::SegmentSpec> segments(TERM_SEGMENTS);
      for (int s = 0; s < TERM_SEGMENTS; ++s) {
        segments[s].id = static_cast<SegmentId>(s + 1);
        std::vector<bool> needle(TERM_SEGMENT_DOCS, false);
        for (int k = 0; k < NEEDLES_PER_SEGMENT;) {
          const auto at = words.rng()() % TERM_SEGMENT_DOCS;
          if (!needle[at]) needle[at] = true, ++k;
        }
        for (int i = 0; i < TERM_SEGMENT_DOCS; ++i) {
          std::string body = words.text(30);
          if (needle[i]) body += " needle";
          segments[s].documents.push_back(record(words.text(4), body, 2000));
        }
      }
      if (!testing::write_index(terms.string(), SCHEMA, segments)) std::abort();
    }
  }
  ~BenchIndexes() {
    std::error_code ec;
    std::filesystem::remove_all(docs, ec);
    std::filesystem::remove_all(terms, ec);
  }
};

const BenchIndexes& indexes() {
  static const BenchIndexes written;
  return written;
}

std::shared_ptr<Index> open_or_abort(const std::filesystem::path& dir) {
  auto index = Index::open(dir.string());
  if (!index) std::abort();
  return *index;
}

void BM_TermExternal10Segments(benchmark::State& state) {
  auto index = open_or_abort(indexes().terms);
  const TermQuery query(1, "needle");
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& segment : index->segment_readers()) {
      auto top = search_segment(*segment, query, 10);
      if (!top) std::abort();
      hits += top->size();
    }
  }
  if (hits != static_cast<std::size_t>(state.iterations()) * 10 * TERM_SEGMENTS) std::abort();
}
BENCHMARK(BM_TermExternal10Segments);

void BM_GetDocumentRandom(benchmark::State& state) {
  auto index = open_or_abort(indexes().docs);
  std::mt19937 rng(7);
  for (auto _ : state) {
    auto doc = index->doc(static_cast<std::uint32_t>(rng() % DOC_COUNT));
    if (!doc || !doc->has_value()) std::abort();
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_GetDocumentRandom);

void BM_GetDocumentCached(benchmark::State& state) {
  auto index = open_or_abort(indexes().docs);
  for (auto _ : state) {
    auto doc = index->doc(4242);
    if (!doc || !doc->has_value()) std::abort();
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_GetDocumentCached);

void BM_IndexOpen(benchmark::State& state) {
  const auto& dir = state.range(0) == 2 ? indexes().docs : indexes().terms;
  for (auto _ : state) {
    auto index = open_or_abort(dir);
    state.PauseTiming();
    index.reset();  // the thread pool's shutdown is not part of the open
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IndexOpen)->Arg(2)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_Reload(benchmark::State& state) {
  auto index = open_or_abort(indexes().terms);
  for (auto _ : state) {
    if (!index->reload()) std::abort();
  }
}
BENCHMARK(BM_Reload)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavori

BENCHMARK_MAIN();

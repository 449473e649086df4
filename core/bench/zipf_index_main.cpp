// kavori-zipf-index: writes a benchmark index of Zipf-distributed words with the test writer.
//
//   kavori-zipf-index <index-dir> [--docs N] [--segments S] [--seed X]
//                                 [--docs-per-block B] [--dictionary] [--vocabulary V]
//
// N documents (default 1,000,000) in S segments of equal size (default 10), one text field
// "body" (indexed, stored). Each document holds 4 to 19 words drawn from a vocabulary of
// V words (default 50,000) with Zipf weights 1/rank: "w0" is the most frequent word, "w1"
// the next, and so on, so a query can pick frequent, medium and rare terms by rank. The same
// arguments always write the same index. The segments come from the whole-index test writer
// (support/index_writer.h), as every test index does.
//
// Test and benchmark tooling only: never part of the library.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/index_writer.h"

namespace {

constexpr std::uint32_t DEFAULT_VOCABULARY = 50'000;

const char* SCHEMA =
    R"({"fields":[{"name":"body","field_type":"text","indexed":true,"stored":true}],)"
    R"("name_to_field":{"body":0}})";

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: kavori-zipf-index <index-dir> [--docs N] [--segments S] [--seed X] "
               "[--docs-per-block B] [--dictionary] [--vocabulary V]\n");
  std::exit(2);
}

std::uint64_t number(const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') usage();
  return v;
}

// A zstd dictionary for the store: raw content made of the commonest words is enough for
// zstd to use it; the point is to exercise the dictionary path, not to compress best.
std::vector<std::uint8_t> make_dictionary() {
  std::string text;
  for (std::uint32_t r = 0; text.size() < 16 * 1024; r = (r + 1) % 200) {
    text += R"({"field_values":[[0,{"text":"w)" + std::to_string(r) + " w" +
            std::to_string((r * 7) % 200) + R"("}]]})";
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string dir = argv[1];
  std::uint64_t docs = 1'000'000;
  std::uint64_t segments = 10;
  std::uint64_t seed = 1;
  std::uint64_t vocabulary = DEFAULT_VOCABULARY;
  kavori::testing::IndexWriterOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) usage();
      return number(argv[++i]);
    };
    if (arg == "--docs") {
      docs = value();
    } else if (arg == "--segments") {
      segments = value();
    } else if (arg == "--seed") {
      seed = value();
    } else if (arg == "--docs-per-block") {
      options.store.docs_per_block = static_cast<std::uint32_t>(value());
    } else if (arg == "--vocabulary") {
      vocabulary = value();
    } else if (arg == "--dictionary") {
      options.store.dictionary = make_dictionary();
    } else {
      usage();
    }
  }
  if (segments == 0 || docs > UINT32_MAX || vocabulary == 0 || vocabulary > UINT32_MAX) usage();

  std::vector<double> weights(vocabulary);
  for (std::uint64_t r = 0; r < vocabulary; ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
  std::discrete_distribution<std::uint32_t> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(4, 19);
  std::mt19937_64 rng(seed);

  std::vector<kavori::testing::SegmentSpec> specs;
  std::uint64_t written = 0;
  for (std::uint64_t s = 0; s < segments; ++s) {
    kavori::testing::SegmentSpec spec;
    spec.id = s + 1;
    const std::uint64_t end = docs * (s + 1) / segments;
    spec.documents.reserve(end - written);
    for (; written < end; ++written) {
      std::string text;
      for (int n = length(rng); n > 0; --n) {
        if (!text.empty()) text += ' ';
        text += 'w';
        text += std::to_string(word(rng));
      }
      spec.documents.push_back(R"({"field_values":[[0,{"text":")" + text + R"("}]]})");
    }
    specs.push_back(std::move(spec));
  }
  if (auto r = kavori::testing::write_index(dir, SCHEMA, specs, options); !r) {
    std::fprintf(stderr, "kavori-zipf-index: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}

// Decoding stored-document records: a typical text document of a few KB, and one holding
// every kind of field value. Reported as bytes of JSON per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "document.h"
#include "json/json.h"

namespace {

using kavori::Document;

std::string words(std::mt19937_64& rng, std::size_t bytes) {
  static const char* const WORDS[] = {"the",  "index",  "search",  "segment",  "query",
                                      "of",   "a",      "posting", "list",     "caf\\u00e9",
                                      "term", "stored", "field",   "document", "na\xc3\xafve",
                                      "score"};
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty()) s += (rng() % 23 == 0) ? "\\n" : " ";
    s += WORDS[rng() % std::size(WORDS)];
    // About one word in 40 is followed by a word in escaped quotes, which gives the decoder
    // another escape to handle.
    if (rng() % 40 == 0) s += " \\\"quoted\\\"";
  }
  return s;
}

// Title, url, body, tags and a summary: about 4 KB.
std::string text_document() {
  // Fixed seeds make each sample identical on every run, so throughputs stay comparable.
  std::mt19937_64 rng(7);
  std::string d = "{\"field_values\": [";
  d += "[0, {\"text\": \"" + words(rng, 60) + "\"}], ";
  d += "[1, {\"text\": \"https://example.org/docs/segment-reader/open\"}], ";
  d += "[2, {\"text\": \"" + words(rng, 3400) + "\"}], ";
  // Field 3 appears three times, so one field holds several values.
  d += "[3, {\"text\": \"search\"}], [3, {\"text\": \"index\"}], [3, {\"text\": \"json\"}], ";
  d += "[4, {\"text\": \"" + words(rng, 400) + "\"}]]}";
  return d;
}

// Every variant: text, integers, floats, bytes, a sparse and a 128-wide dense vector, JSON.
std::string mixed_document() {
  std::mt19937_64 rng(11);
  std::string d = "{\"field_values\": [";
  d += "[0, {\"text\": \"" + words(rng, 300) + "\"}], ";
  // The u64 value is the largest 64-bit unsigned number, and the i64 value is negative.
  d += "[1, {\"u64\": 18446744073709551615}], [2, {\"i64\": -42}], [3, {\"f64\": 0.125}], ";
  d += "[4, {\"bytes\": [";
  for (int i = 0; i < 64; ++i) d += std::to_string(rng() % 256) + (i < 63 ? ", " : "");
  d += "]}], [5, {\"sparse_vector\": {\"indices\": [";
  for (int i = 0; i < 32; ++i) d += std::to_string(i * 37) + (i < 31 ? ", " : "");
  d += "], \"values\": [";
  // Each value is "0." plus an unpadded number, so 42 gives 0.42; every value stays a valid JSON
  // fraction.
  for (int i = 0; i < 32; ++i) d += "0." + std::to_string(rng() % 100000) + (i < 31 ? ", " : "");
  d += "]}}], [6, {\"dense_vector\": [";
  for (int i = 0; i < 128; ++i) {
    d += (rng() % 2 ? "-0." : "0.") + std::to_string(rng() % 10000000) + (i < 127 ? ", " : "");
  }
  // The json value nests an object, an array, a bool, a null and a number with an exponent.
  d += "]}], [7, {\"json\": {\"author\": {\"name\": \"A. Writer\", \"id\": 12345}, "
       "\"tags\": [\"a\", \"b\", \"c\"], \"rating\": 4.5, \"draft\": false, \"refs\": null, "
       "\"counts\": [1, 2, 3, -4, 5e3]}}]]}";
  return d;
}

// Decodes once before timing, so a sample the decoder rejects ends the benchmark with an error
// instead of timing failures. Throughput is iterations times the record's size.
void decode(benchmark::State& state, const std::string& text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  if (!kavori::json::from_json_slice<Document>(bytes).has_value()) {
    state.SkipWithError("sample does not decode");
    return;
  }
  for (auto _ : state) {
    auto doc = kavori::json::from_json_slice<Document>(bytes);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  // The record size is reported as it is, not as a rate.
  state.counters["record_bytes"] = static_cast<double>(text.size());
}

// The sample is built outside the timed loop.
void BM_DecodeTextDocument(benchmark::State& state) { decode(state, text_document()); }
BENCHMARK(BM_DecodeTextDocument);

void BM_DecodeMixedDocument(benchmark::State& state) { decode(state, mixed_document()); }
BENCHMARK(BM_DecodeMixedDocument);

}  // namespace

BENCHMARK_MAIN();

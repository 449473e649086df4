// Seeded random and mutated inputs: every read ends in a value or an error with a sound
// position, never a crash, an over-read (run under the sanitizer build too) or a hang.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "document.h"
#include "json/json.h"
#include "schema.h"
#include "vector_index_records.h"

namespace kavori {
namespace {

// One valid text for each reader exercised below; SamplesAreValid pairs them up. They are packed
// with escapes, surrogate pairs, integer extremes, -0, a float beyond f32's range, nested arrays
// and unknown keys, so mutations begin from inputs that reach deep into each reader.
const std::string_view SAMPLES[] = {
    R"({"fields": [{"name": "title", "field_type": "text", "indexed": true, "stored": true,
       "tokenizer": "default", "multi": false,
       "dense_vector_config": {"dim": 4, "index_type": {"ivf_ra_bit_q": null}, "nprobe": 8,
                               "coarse_centroids_path": "/c", "mrl_dim": null}},
       ["v", "sparse_vector", false, true, null, true, ["U16", "UInt4", 0.25]]],
     "name_to_field": {"title": 0, "v": 1, "t\u00e9\ud83d\ude00": 2},
     "default_fields": [0], "query_routers": [["^a", "b", "title", "exclusive"]]})",
    R"({"field_values": [[0, {"text": "hello \"world\"\n\u00e9"}], [1, {"u64": 18446744073709551615}],
       [2, {"i64": -9223372036854775808}], [3, {"f64": -1.5e-7}], [4, {"bytes": [0, 255]}],
       [5, {"sparse_vector": {"indices": [1, 7], "values": [0.5, 1e39]}}],
       [6, {"dense_vector": [1, -0, 0.1]}],
       [7, {"json": {"b": [true, false, null, {"c": "d"}], "a": -0, "b": 1.25e300}}]],
     "extra": [[[{"deep": "x"}]]]})",
    R"([[[0, {"text": "a"}], [4294967295, {"json": [[[[[]]]]]}]]])",
    R"({"codebook": {"config": {"dim": 2, "query_bits": 4, "seed": 42}, "random_signs": [1, -1],
       "random_perm": [1, 0], "version": 9}, "centroid": [0.5, -0.5],
       "vectors": [{"bits": [3], "dist_to_centroid": 1, "self_dot": 0.5, "popcount": 2}],
       "raw_vectors": [[1, 2], [3, 4]]})",
    R"([[4, 8, true, 2], 1, 2, {"clusters": {"0": {"doc_ids": [1, 2], "codes": [[[1], 0.5, 0.25, 1]],
       "raw_vectors": null}, "4294967295": [[], [], [[1.5]]]}, "total_vectors": 2}])",
    R"({"config": {"dim": 4, "default_nprobe": 8, "store_raw": false, "rerank_factor": 3},
       "centroids_version": 5, "codebook_version": 6,
       "clusters": [{"2": [[0, 1], [[[1, 2], 0.5], {"codes": [3], "norm": 1}], null]}, 2]})",
    R"(["seg_0123456789abcdef0123456789abcdef", "", "\u0041\n"])",
};

// Bytes a mutation inserts: mostly JSON's own, some arbitrary.
const std::string_view ALPHABET =
    "{}[],:\"\\0123456789-+.eEtrufalsn \n\t\r/ubx\x01\x7f\xc3\xa9\xff";

// Applies one to four random edits of seven kinds. Every index comes from pick, which keeps it
// below the bound passed, so each edit stays in bounds even on an empty string.
std::string mutate(std::string s, std::mt19937_64& rng) {
  // Gives rng() % n, or 0 when n is 0, so an empty size never divides by zero.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n == 0 ? 1 : n)); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:  // replace a byte
        if (!s.empty()) s[pick(s.size())] = ALPHABET[pick(ALPHABET.size())];
        break;
      case 1:  // insert a byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
                 ALPHABET[pick(ALPHABET.size())]);
        break;
      case 2:  // delete a run
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          // Erases 1 to 8 bytes but never past the end. With 3 bytes left after at, the count is 1
          // + pick(3), at most 3.
          s.erase(at, 1 + pick(std::min<std::size_t>(8, s.size() - at)));
        }
        break;
      case 3:  // truncate
        // Keeps a prefix of 0 to size bytes, so the text may end up empty.
        s.resize(pick(s.size() + 1));
        break;
      case 4: {  // duplicate a slice somewhere else
        if (s.empty()) break;
        const std::size_t from = pick(s.size());
        // substr stops at the end of the string, so the slice holds up to 32 bytes, fewer near the
        // end.
        const std::string slice = s.substr(from, 1 + pick(32));
        s.insert(pick(s.size() + 1), slice);
        break;
      }
      case 5:  // arbitrary byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      default: {  // splice another sample's tail
        const std::string_view other = SAMPLES[pick(std::size(SAMPLES))];
        // Joins a random prefix of s to a nonempty suffix of another sample, mixing two readers'
        // shapes in one text.
        s = s.substr(0, pick(s.size() + 1)) + std::string(other.substr(pick(other.size())));
        break;
      }
    }
  }
  return s;
}

// The error's position lies within the input and its text ends with it.
template <class R>
void check_outcome(const R& r, const std::vector<std::uint8_t>& input) {
  if (r.has_value()) return;
  const auto& e = r.error();
  // Counts lines as newlines plus one, so an error on the line after the last newline is still in
  // range.
  const std::size_t lines =
      1 + static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
  // ASSERT only leaves this helper. The test loops check HasFatalFailure to stop, and the other
  // readers in read_every_way still run.
  ASSERT_GE(e.line, 1u);
  ASSERT_LE(e.line, lines);
  // A column counts bytes within its line, so it cannot exceed the input's total length.
  ASSERT_LE(e.column, input.size());
  const std::string suffix =
      " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  // The message must be longer than the position suffix, so some text has to come before it.
  ASSERT_GT(e.message.size(), suffix.size());
  ASSERT_EQ(e.message.compare(e.message.size() - suffix.size(), suffix.size(), suffix), 0)
      << e.message;
}

void read_every_way(const std::string& text) {
  // An exactly sized heap copy, so that any over-read is caught by the sanitizer.
  const std::vector<std::uint8_t> input(text.begin(), text.end());
  const std::span<const std::uint8_t> in(input);
  // The same exact-size bytes go through every reader, whatever type the text was mutated from.
  check_outcome(json::from_json_slice<Schema>(in), input);
  check_outcome(json::from_json_slice<Document>(in), input);
  check_outcome(json::from_json_slice<std::vector<std::string>>(in), input);
  check_outcome(json::from_json_slice<RaBitQIndex>(in), input);
  check_outcome(json::from_json_slice<IVFRaBitQIndex>(in), input);
  check_outcome(json::from_json_slice<IVFPQIndex>(in), input);
  const auto any = json::from_json_slice<JsonValue>(in);
  check_outcome(any, input);
  if (any.has_value()) {
    // Whatever reads as a value is also skipped under a key a record does not have.
    const std::string wrapped = "{\"x\": " + text + "\n, \"field_values\": []}";
    const auto doc = json::from_json_str<Document>(wrapped);
    ASSERT_TRUE(doc.has_value()) << doc.error().message << " for " << text;
  }
}

TEST(JsonReaderMutation, SamplesAreValid) {
  EXPECT_TRUE(json::from_json_str<Schema>(SAMPLES[0]).has_value());
  EXPECT_TRUE(json::from_json_str<Document>(SAMPLES[1]).has_value());
  EXPECT_TRUE(json::from_json_str<Document>(SAMPLES[2]).has_value());
  EXPECT_TRUE(json::from_json_str<RaBitQIndex>(SAMPLES[3]).has_value());
  EXPECT_TRUE(json::from_json_str<IVFRaBitQIndex>(SAMPLES[4]).has_value());
  EXPECT_TRUE(json::from_json_str<IVFPQIndex>(SAMPLES[5]).has_value());
  EXPECT_TRUE(json::from_json_str<std::vector<std::string>>(SAMPLES[6]).has_value());
}

TEST(JsonReaderMutation, MutatedSamples) {
  // A fixed seed gives the same texts on every run, so a failure reproduces, and SCOPED_TRACE
  // prints the text that failed.
  std::mt19937_64 rng(0x6b61766f7269ULL);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = mutate(std::string(SAMPLES[rng() % std::size(SAMPLES)]), rng);
    SCOPED_TRACE(text);
    read_every_way(text);
    // Stops at the first fatal failure, so one broken rule does not report thousands of times.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(JsonReaderMutation, RandomTexts) {
  std::mt19937_64 rng(20240607);
  for (int i = 0; i < 2000; ++i) {
    // Texts of 0 to 47 bytes, every byte drawn from ALPHABET.
    std::string text(rng() % 48, ' ');
    for (auto& ch : text) ch = ALPHABET[rng() % ALPHABET.size()];
    SCOPED_TRACE(text);
    read_every_way(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(JsonReaderMutation, DeepAndWideInputs) {
  // Deep openings without closings, and long runs, end in errors without exhausting the
  // stack or the memory.
  for (const char open : {'[', '{'}) {
    // 200000 unclosed brackets or braces, far past the nesting budget.
    read_every_way(std::string(200000, open));
  }
  // A 200000-deep balanced value under a key no reader knows.
  read_every_way("{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
  // A 100000-digit number, then 100000 backslashes, which pair into 50000 escaped backslashes and
  // close as a valid string.
  read_every_way("[" + std::string(100000, '1') + "]");
  read_every_way("\"" + std::string(100000, '\\') + "\"");
  std::string wide = "{\"field_values\": [";
  // 20000 document entries followed by a comma before the closing bracket, so the long list is
  // read through and then ends in a trailing comma error.
  for (int i = 0; i < 20000; ++i) wide += "[0, {\"u64\": 1}],";
  wide += "]}";
  read_every_way(wide);
}

}  // namespace
}  // namespace kavori

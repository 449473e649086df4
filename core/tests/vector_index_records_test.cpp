/*
 * Checks how the JSON decoders for RaBitQ, IVF-RaBitQ and IVF-PQ index records accept or reject
 * text, pinning each rejection's exact message and column. A record under test is spliced between
 * a Context prefix and suffix to form a whole index document and decoded as the top-level type.
 * outcome() then rewrites the error position into a column counted from the start of the record,
 * so the tables stay readable whatever surrounds them. The record types are fed object and
 * positional array forms, integers just outside their ranges, wrong JSON types and short arrays.
 * Several cases show values stored as read, with no cross-checks between fields.
 */
#include "vector_index_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace kavori {
namespace {

// Concatenation by appending (operator+ on literals trips a false -Wrestrict in g++ 12).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

// A record under test inside a whole index text: `prefix`, the record, `suffix`.
struct Context {
  // Text placed before the record; its length is what outcome() subtracts from the reported
  // column.
  std::string_view prefix;
  std::string_view suffix;
};

// "ok", or the message with its column counted from the start of `part` (the texts are
// single lines).
template <class T>
std::string outcome(const Context& ctx, std::string_view part) {
  const std::string text = join({ctx.prefix, part, ctx.suffix});
  auto r = json::from_json_str<T>(text);
  if (r) return "ok";
  const auto& e = r.error();
  EXPECT_EQ(e.line, 1u);
  // The message ends in " at line L column C"; everything from there is cut and replaced with the
  // record-relative column. In the "missing query bits" case, the 22-character record {"dim": 8,
  // "seed": 42} reports column 22, which is its closing brace.
  const auto cut = e.message.rfind(" at line ");
  // The signed cast lets an error inside the prefix show as a column of zero or less instead of
  // wrapping around.
  return join({std::string_view(e.message).substr(0, cut), " at column ",
               std::to_string(static_cast<long>(e.column) - static_cast<long>(ctx.prefix.size()))});
}

// Decodes a part that is expected to succeed, so its stored fields can be checked.
template <class T>
T decode(const Context& ctx, std::string_view part) {
  const std::string text = join({ctx.prefix, part, ctx.suffix});
  auto r = json::from_json_str<T>(text);
  // A failed decode is recorded as a test failure, and a default T is returned so that the
  // caller's own checks still run and report.
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? std::move(*r) : T{};
}

// expected is either "ok" or the full message with its record-relative column.
struct Case {
  const char* name;
  std::string_view part;
  std::string expected;
};

// SCOPED_TRACE carries the case name and record text, so a mismatch shows which row failed.
template <class T>
void run_cases(const Context& ctx, std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.part));
    EXPECT_EQ(outcome<T>(ctx, c.part), c.expected);
  }
}

// Empty context: the part is the whole document, so columns are absolute.
constexpr Context WHOLE{"", ""};
// Puts the part in the codebook's config slot; the other fields hold empty lists and version 1, so
// only the config can fail.
constexpr Context RABITQ_CONFIG{
    "{\"codebook\": {\"config\": ",
    ", \"random_signs\": [], \"random_perm\": [], \"version\": 1}, \"centroid\": [], "
    "\"vectors\": []}"};
// The part is the whole codebook value.
constexpr Context CODEBOOK{"{\"codebook\": ", ", \"centroid\": [], \"vectors\": []}"};
// The part is the contents of the vectors list, so several comma-separated vectors can be given.
constexpr Context QUANTIZED{
    "{\"codebook\": [[1, 4, 42], [], [], 1], \"centroid\": [], \"vectors\": [", "]}"};
constexpr std::string_view IVF_HEAD =
    "{\"config\": [4, 8, true, 2], \"centroids_version\": 1, \"codebook_version\": 2, "
    "\"clusters\": ";
// The part is the clusters value of an IVF index whose config and versions are valid.
constexpr Context STORAGE{IVF_HEAD, "}"};
// The part is the IVF config; the clusters value [{}, 0] is an empty storage in array form, which
// serves both IVF index types.
constexpr Context IVF_CONFIG{
    "{\"config\": ", ", \"centroids_version\": 1, \"codebook_version\": 2, \"clusters\": [{}, 0]}"};

TEST(RaBitQRecords, ConfigAndCodebook) {
  // Columns point at the last character of the offending token: in {"dim": 8, "query_bits": 256
  // the digits 256 occupy columns 26 to 28, and column 28 is reported.
  const Case config_cases[] = {
      {"object", "{\"dim\": 8, \"query_bits\": 4, \"seed\": 42}", "ok"},
      {"array", "[8, 4, 42]", "ok"},
      {"query bits too large", "{\"dim\": 8, \"query_bits\": 256, \"seed\": 42}",
       "invalid value: integer `256`, expected u8 at column 28"},
      {"missing query bits", "{\"dim\": 8, \"seed\": 42}",
       "missing field `query_bits` at column 22"},
      {"dim negative", "[-1, 4, 42]", "invalid value: integer `-1`, expected usize at column 3"},
      {"seed negative", "[8, 4, -42]", "invalid value: integer `-42`, expected u64 at column 10"},
      {"short array", "[8, 4]",
       "invalid length 2, expected struct RaBitQConfig with 3 elements at column 6"},
      {"not a record", "8", "invalid type: integer `8`, expected struct RaBitQConfig at column 1"},
  };
  run_cases<RaBitQIndex>(RABITQ_CONFIG, config_cases);
  // Object keys may come in any order; the array form is positional (dim, query_bits, seed), as
  // the equality with RaBitQConfig{8, 4, 42} confirms.
  EXPECT_EQ(decode<RaBitQIndex>(RABITQ_CONFIG, "{\"seed\": 42, \"dim\": 8, \"query_bits\": 4}")
                .codebook.config,
            decode<RaBitQIndex>(RABITQ_CONFIG, "[8, 4, 42]").codebook.config);
  EXPECT_EQ(decode<RaBitQIndex>(RABITQ_CONFIG, "[8, 4, 42]").codebook.config,
            (RaBitQConfig{8, 4, 42}));

  // Signs are read as i8, so 128 and -129 sit just outside the range; permutation entries are u32.
  const Case codebook_cases[] = {
      {"sign too large", "[[1, 4, 42], [128], [], 1]",
       "invalid value: integer `128`, expected i8 at column 17"},
      {"sign too small", "[[1, 4, 42], [-129], [], 1]",
       "invalid value: integer `-129`, expected i8 at column 18"},
      {"perm negative", "[[1, 4, 42], [], [-1], 1]",
       "invalid value: integer `-1`, expected u32 at column 20"},
      {"short array", "[[1, 4, 42], [], []]",
       "invalid length 3, expected struct RaBitQCodebook with 4 elements at column 20"},
      {"missing version", "{\"config\": [1, 4, 42], \"random_signs\": [], \"random_perm\": []}",
       "missing field `version` at column 61"},
      {"not a record", "true",
       "invalid type: boolean `true`, expected struct RaBitQCodebook at column 4"},
  };
  run_cases<RaBitQIndex>(CODEBOOK, codebook_cases);
  // Stored as read: no check of the signs or of the permutation.
  const auto odd = decode<RaBitQIndex>(CODEBOOK, "[[3, 4, 42], [5, -1], [1, 1, 9], 77]");
  EXPECT_EQ(odd.codebook, (RaBitQCodebook{{3, 4, 42}, {5, -1}, {1, 1, 9}, 77}));
}

TEST(RaBitQRecords, QuantizedVectorsAndIndex) {
  // Array slots are bits, dist_to_centroid, self_dot and popcount, as the popcount and distance
  // cases place their errors; 4294967296 is 2^32, one past the u32 maximum.
  const Case cases[] = {
      {"object",
       "{\"bits\": [255, 0], \"dist_to_centroid\": 1, \"self_dot\": 0.5, \"popcount\": 8}", "ok"},
      {"popcount negative", "[[], 1, 0.5, -1]",
       "invalid value: integer `-1`, expected u32 at column 15"},
      {"popcount too large", "[[], 1, 0.5, 4294967296]",
       "invalid value: integer `4294967296`, expected u32 at column 23"},
      {"bit too large", "[[256], 1, 0.5, 1]",
       "invalid value: integer `256`, expected u8 at column 5"},
      {"short array", "[[], 1, 0.5]",
       "invalid length 3, expected struct QuantizedVector with 4 elements at column 12"},
      {"not a record", "null", "invalid type: null, expected struct QuantizedVector at column 4"},
      {"distance not a number", "[[], \"1\", 0.5, 1]",
       "invalid type: string \"1\", expected f32 at column 8"},
  };
  run_cases<RaBitQIndex>(QUANTIZED, cases);
  // 1e39 is beyond float's range, yet it decodes to positive infinity rather than failing, as the
  // checks below show.
  const auto index = decode<RaBitQIndex>(
      QUANTIZED,
      "{\"bits\": [255, 0], \"dist_to_centroid\": 1, \"self_dot\": 0.5, \"popcount\": 8}, "
      "{\"bits\": [], \"dist_to_centroid\": 1e39, \"self_dot\": 0, \"popcount\": 0}");
  ASSERT_EQ(index.vectors.size(), 2u);
  EXPECT_EQ(index.vectors[0], (QuantizedVector{{255, 0}, 1.0f, 0.5f, 8}));
  EXPECT_TRUE(std::isinf(index.vectors[1].dist_to_centroid));
  EXPECT_GT(index.vectors[1].dist_to_centroid, 0.0f);

  // One codebook text, reused by the index-level cases below.
  const std::string_view codebook = "[[2, 4, 42], [1, -1], [1, 0], 5]";
  // The object form may omit raw vectors, but the array form needs all four slots, with null
  // standing for none; trailing non-space text is rejected.
  const Case index_cases[] = {
      {"object without raw vectors",
       "{\"codebook\": [[2, 4, 42], [1, -1], [1, 0], 5], "
       "\"centroid\": [0.5], \"vectors\": []}",
       "ok"},
      {"array of three", "[[[2, 4, 42], [1, -1], [1, 0], 5], [0.5], []]",
       "invalid length 3, expected struct RaBitQIndex with 4 elements at column 45"},
      {"array of four", "[[[2, 4, 42], [1, -1], [1, 0], 5], [0.5], [], null]", "ok"},
      {"missing vectors", "{\"codebook\": [[2, 4, 42], [1, -1], [1, 0], 5], \"centroid\": []}",
       "missing field `vectors` at column 62"},
      {"null", "null", "invalid type: null, expected struct RaBitQIndex at column 4"},
      {"raw vector not a list", "[[[2, 4, 42], [1, -1], [1, 0], 5], [], [], [1]]",
       "invalid type: integer `1`, expected a sequence at column 45"},
      {"trailing text", "[[[2, 4, 42], [1, -1], [1, 0], 5], [], [], null] x",
       "trailing characters at column 50"},
  };
  run_cases<RaBitQIndex>(WHOLE, index_cases);
  const auto without = decode<RaBitQIndex>(
      WHOLE, join({"{\"codebook\": ", codebook, ", \"centroid\": [0.5], \"vectors\": []}"}));
  // An omitted field reads as no raw vectors, the same as the explicit null below.
  EXPECT_FALSE(without.raw_vectors.has_value());
  EXPECT_EQ(without.codebook, (RaBitQCodebook{{2, 4, 42}, {1, -1}, {1, 0}, 5}));
  EXPECT_EQ(without.centroid, (std::vector<float>{0.5f}));
  const auto with_null = decode<RaBitQIndex>(WHOLE, join({"[", codebook, ", [], [], null]"}));
  EXPECT_FALSE(with_null.raw_vectors.has_value());
  // The space and newline after the array are accepted as trailing white space.
  const auto with_raw =
      decode<RaBitQIndex>(WHOLE, join({"[", codebook, ", [], [], [[1, 2], [3]]] \n"}));
  ASSERT_TRUE(with_raw.raw_vectors.has_value());
  EXPECT_EQ(*with_raw.raw_vectors, (RawVectors{{1.0f, 2.0f}, {3.0f}}));
}

TEST(ClusterRecords, StorageAndKeys) {
  // The storage array is [clusters, total_vectors] and each cluster is [doc_ids, codes,
  // raw_vectors]. Map keys are u32 numbers in quotes: keys that cannot begin a number (empty,
  // space, plus, letter) get one message at column 3. Other keys are parsed as numbers, so their
  // errors come from number parsing; fractions, exponents and -0 read as floating point and fail
  // the u32 type.
  const Case cases[] = {
      {"empty map", "{\"clusters\": {}, \"total_vectors\": 0}", "ok"},
      {"array form", "[{}, 0]", "ok"},
      {"short array", "[{}]",
       "invalid length 1, expected struct ClusterStorage with 2 elements at column 4"},
      {"clusters as list", "{\"clusters\": [], \"total_vectors\": 0}",
       "invalid type: sequence, expected a map at column 13"},
      {"total negative", "[{}, -1]", "invalid value: integer `-1`, expected usize at column 7"},
      {"not a record", "5",
       "invalid type: integer `5`, expected struct ClusterStorage at column 1"},
      {"key 0", "[{\"0\": [[], [], null]}, 1]", "ok"},
      {"key max", "[{\"4294967295\": [[], [], null]}, 1]", "ok"},
      {"key empty", "[{\"\": [[], [], null]}, 1]",
       "invalid value: expected key to be a number in quotes at column 3"},
      {"key leading space", "[{\" 1\": [[], [], null]}, 1]",
       "invalid value: expected key to be a number in quotes at column 3"},
      {"key plus", "[{\"+1\": [[], [], null]}, 1]",
       "invalid value: expected key to be a number in quotes at column 3"},
      {"key letter", "[{\"x1\": [[], [], null]}, 1]",
       "invalid value: expected key to be a number in quotes at column 3"},
      {"key trailing space", "[{\"1 \": [[], [], null]}, 1]", "expected `\"` at column 5"},
      {"key leading zero", "[{\"01\": [[], [], null]}, 1]", "invalid number at column 5"},
      {"key negative", "[{\"-1\": [[], [], null]}, 1]",
       "invalid value: integer `-1`, expected u32 at column 5"},
      {"key too large", "[{\"4294967296\": [[], [], null]}, 1]",
       "invalid value: integer `4294967296`, expected u32 at column 13"},
      {"key fraction", "[{\"1.5\": [[], [], null]}, 1]",
       "invalid type: floating point `1.5`, expected u32 at column 6"},
      {"key exponent", "[{\"1e3\": [[], [], null]}, 1]",
       "invalid type: floating point `1000.0`, expected u32 at column 6"},
      {"key minus zero", "[{\"-0\": [[], [], null]}, 1]",
       "invalid type: floating point `-0.0`, expected u32 at column 5"},
      {"data not a record", "[{\"1\": 5}, 1]",
       "invalid type: integer `5`, expected struct ClusterData at column 8"},
      {"data short array", "[{\"1\": [[], []]}, 1]",
       "invalid length 2, expected struct ClusterData with 3 elements at column 15"},
      {"data missing codes", "[{\"1\": {\"doc_ids\": []}}, 1]",
       "missing field `codes` at column 22"},
      {"code not a record", "[{\"1\": [[0], [7], null]}, 1]",
       "invalid type: integer `7`, expected struct QuantizedVector at column 15"},
  };
  run_cases<IVFRaBitQIndex>(STORAGE, cases);

  EXPECT_TRUE(decode<IVFRaBitQIndex>(STORAGE, "{\"clusters\": {}, \"total_vectors\": 0}")
                  .clusters.clusters.empty());
  // A repeated cluster number keeps the data read last; total_vectors is kept as stored.
  const auto repeated = decode<IVFRaBitQIndex>(
      STORAGE,
      "{\"clusters\": {\"7\": [[1], [[[1], 0, 0, 1]], null], \"7\": [[2, 3], [], [[0.5]]]}, "
      "\"total_vectors\": 99}");
  // The earlier "7" entry leaves nothing behind: there is one cluster, holding the later doc_ids,
  // codes and raw vectors.
  ASSERT_EQ(repeated.clusters.clusters.size(), 1u);
  const auto& c7 = repeated.clusters.clusters.at(7);
  EXPECT_EQ(c7.doc_ids, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_TRUE(c7.codes.empty());
  ASSERT_TRUE(c7.raw_vectors.has_value());
  EXPECT_EQ(*c7.raw_vectors, (RawVectors{{0.5f}}));
  EXPECT_EQ(repeated.clusters.total_vectors, 99u);
  // Lengths are not compared; "raw_vectors" null and absent both read as none.
  const auto mixed = decode<IVFRaBitQIndex>(
      STORAGE,
      "[{\"0\": {\"doc_ids\": [1, 2, 3], \"codes\": [[[1], 1, 1, 1], [[2], 2, 2, 2]]}, "
      "\"4294967295\": {\"doc_ids\": [], \"codes\": [], \"raw_vectors\": null}}, 0]");
  ASSERT_EQ(mixed.clusters.clusters.size(), 2u);
  EXPECT_EQ(mixed.clusters.clusters.at(0).doc_ids.size(), 3u);
  EXPECT_EQ(mixed.clusters.clusters.at(0).codes.size(), 2u);
  EXPECT_FALSE(mixed.clusters.clusters.at(0).raw_vectors.has_value());
  EXPECT_FALSE(mixed.clusters.clusters.at(4294967295u).raw_vectors.has_value());
}

TEST(IvfRecords, ConfigAndIndex) {
  // store_raw must be a JSON boolean, so 1 is refused; 8.5 is refused where an integer count is
  // expected.
  const Case cases[] = {
      {"store_raw integer",
       "{\"dim\": 4, \"default_nprobe\": 8, \"store_raw\": 1, \"rerank_factor\": 2}",
       "invalid type: integer `1`, expected a boolean at column 46"},
      {"short array", "[4, 8, true]",
       "invalid length 3, expected struct IVFRaBitQConfig with 4 elements at column 12"},
      {"nprobe fraction", "[4, 8.5, true, 2]",
       "invalid type: floating point `8.5`, expected usize at column 7"},
      {"not a record", "\"c\"",
       "invalid type: string \"c\", expected struct IVFRaBitQConfig at column 3"},
  };
  run_cases<IVFRaBitQIndex>(IVF_CONFIG, cases);
  // The array order is dim, default_nprobe, store_raw, rerank_factor, as the equality with the
  // shuffled object form shows.
  const auto a = decode<IVFRaBitQIndex>(IVF_CONFIG, "[4, 8, true, 2]");
  const auto b = decode<IVFRaBitQIndex>(
      IVF_CONFIG, "{\"rerank_factor\": 2, \"store_raw\": true, \"default_nprobe\": 8, \"dim\": 4}");
  EXPECT_EQ(a.config, b.config);
  EXPECT_EQ(a.config, (IVFRaBitQConfig{4, 8, true, 2}));

  // A missing field is reported at the object's closing brace: {} gives column 2, and the
  // 74-character object in the next case gives column 74.
  const Case whole[] = {
      {"empty object", "{}", "missing field `config` at column 2"},
      {"missing clusters",
       "{\"config\": [4, 8, true, 2], \"centroids_version\": 1, \"codebook_version\": 2}",
       "missing field `clusters` at column 74"},
      {"version negative", "[[4, 8, true, 2], -1, 2, [{}, 0]]",
       "invalid value: integer `-1`, expected u64 at column 20"},
      {"short array", "[[4, 8, true, 2], 1, 2]",
       "invalid length 3, expected struct IVFRaBitQIndex with 4 elements at column 23"},
  };
  run_cases<IVFRaBitQIndex>(WHOLE, whole);
  // Nothing is compared: total_vectors disagreeing with the stored vectors decodes as is.
  const auto index = decode<IVFRaBitQIndex>(
      WHOLE, "[[4, 8, true, 2], 10, 20, [{\"1\": [[5], [[[1], 0.5, 0.25, 3]], null]}, 1000]]");
  EXPECT_EQ(index.centroids_version, 10u);
  EXPECT_EQ(index.codebook_version, 20u);
  EXPECT_EQ(index.clusters.total_vectors, 1000u);
  EXPECT_EQ(index.clusters.clusters.at(1).codes,
            (std::vector<QuantizedVector>{{{1}, 0.5f, 0.25f, 3}}));
}

TEST(IvfPqRecords, VectorsConfigAndIndex) {
  // The part is one PQ vector in cluster 0's codes list; a PQ vector has two slots, u8 codes and a
  // norm.
  constexpr Context PQ_VECTOR{
      "{\"config\": [4, 8, true, 2], \"centroids_version\": 1, \"codebook_version\": 2, "
      "\"clusters\": {\"clusters\": {\"0\": [[1], [",
      "], null]}, \"total_vectors\": 1}}"};
  const Case vectors[] = {
      {"object", "{\"codes\": [], \"norm\": 0}", "ok"},
      {"array", "[[], 0]", "ok"},
      {"code too large", "[[256], 0]", "invalid value: integer `256`, expected u8 at column 5"},
      {"code negative", "[[-1], 0]", "invalid value: integer `-1`, expected u8 at column 4"},
      {"short array", "[[]]",
       "invalid length 1, expected struct PQVector with 2 elements at column 4"},
      {"missing norm", "{\"codes\": []}", "missing field `norm` at column 13"},
      {"not a record", "0", "invalid type: integer `0`, expected struct PQVector at column 1"},
  };
  run_cases<IVFPQIndex>(PQ_VECTOR, vectors);
  EXPECT_EQ(
      decode<IVFPQIndex>(PQ_VECTOR, "{\"codes\": [], \"norm\": 0}").clusters.clusters.at(0).codes,
      (std::vector<PQVector>{{{}, 0.0f}}));
  // An out-of-range norm also becomes infinity.
  EXPECT_EQ(decode<IVFPQIndex>(PQ_VECTOR, "[[1, 255], 1e39]").clusters.clusters.at(0).codes,
            (std::vector<PQVector>{{{1, 255}, std::numeric_limits<float>::infinity()}}));

  const Case configs[] = {
      {"short array", "[4, 8, true]",
       "invalid length 3, expected struct IVFPQConfig with 4 elements at column 12"},
      {"dim negative", "[-4, 8, true, 2]",
       "invalid value: integer `-4`, expected usize at column 3"},
      {"store_raw string", "[4, 8, \"true\", 2]",
       "invalid type: string \"true\", expected a boolean at column 13"},
  };
  run_cases<IVFPQIndex>(IVF_CONFIG, configs);
  EXPECT_EQ(decode<IVFPQIndex>(IVF_CONFIG, "[4, 8, true, 2]").config,
            decode<IVFPQIndex>(IVF_CONFIG,
                               "{\"dim\": 4, \"default_nprobe\": 8, \"store_raw\": true, "
                               "\"rerank_factor\": 2}")
                .config);

  // A four-slot RaBitQ code inside a PQ cluster is refused with a trailing-characters message at
  // column 50, where its third value, 0.25, begins.
  const Case whole[] = {
      {"missing clusters",
       "{\"config\": [4, 8, true, 2], \"centroids_version\": 1, \"codebook_version\": 2}",
       "missing field `clusters` at column 74"},
      {"short array", "[[4, 8, true, 2], 1, 2]",
       "invalid length 3, expected struct IVFPQIndex with 4 elements at column 23"},
      {"null", "null", "invalid type: null, expected struct IVFPQIndex at column 4"},
      {"code of the other kind",
       "[[4, 8, true, 2], 1, 2, [{\"0\": [[1], [[[1], 0.5, 0.25, 3]], null]}, 1]]",
       "trailing characters at column 50"},
  };
  run_cases<IVFPQIndex>(WHOLE, whole);
}

TEST(IvfPqRecords, DecodeEntryBody) {
  // The body ends in CR LF, tab and space, which are accepted as trailing white space.
  const std::string body =
      "{\"config\": {\"dim\": 4, \"default_nprobe\": 8, \"store_raw\": false, \"rerank_factor\": "
      "3}, "
      "\"centroids_version\": 5, \"codebook_version\": 123456789, "
      "\"clusters\": {\"clusters\": {\"2\": {\"doc_ids\": [0, 1], \"codes\": [[[1, 2], 0.5]]}}, "
      "\"total_vectors\": 2}}\r\n\t ";
  // decode_ivfpq_index takes raw bytes rather than a string.
  auto ok = decode_ivfpq_index(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->config, (IVFPQConfig{4, 8, false, 3}));
  EXPECT_EQ(ok->codebook_version, 123456789u);  // never compared with the codebook file
  EXPECT_EQ(ok->clusters.clusters.at(2).codes, (std::vector<PQVector>{{{1, 2}, 0.5f}}));

  const std::string bad = join({body, "x"});
  auto err =
      decode_ivfpq_index(std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(err.error().message, "trailing characters at line 2 column 3");
}

}  // namespace
}  // namespace kavori

#pragma once
// The index schema, as decoded from "schema.json".
//
// A `Schema` is built once per opened index and then shared read-only
// (`std::shared_ptr<const Schema>`); every const method is safe from any thread. Nothing
// checks its parts against each other: `name_to_field` may name ids past the end of
// `fields`, names may repeat or be empty, `default_fields` may hold any ids.
//
// Settings that nothing in this library reads (tokenizer names, sparse-vector settings,
// query routers, most of the dense-vector settings) are decoded, kept and copied.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "util/siphash.h"

namespace kavori {

// A field id: the position of a field in `Schema::fields`.
using Field = std::uint32_t;

// JSON names: "text", "u64", "i64", "f64", "bytes", "sparse_vector", "dense_vector", "json".
// The same names, in the same order, tag stored values (`FieldValue`).
enum class FieldType : std::uint8_t { Text, U64, I64, F64, Bytes, SparseVector, DenseVector, Json };
inline constexpr std::array<std::string_view, 8> FIELD_TYPE_NAMES = {
    "text", "u64", "i64", "f64", "bytes", "sparse_vector", "dense_vector", "json"};

// JSON names: "ra_bit_q" (the default), "ivf_ra_bit_q", "sca_n_n".
enum class VectorIndexType : std::uint8_t { RaBitQ, IvfRaBitQ, ScaNN };

// JSON names: "U16", "U32".
enum class IndexSize : std::uint8_t { U16, U32 };

// JSON names: "Float32", "Float16", "UInt8", "UInt4".
enum class WeightQuantization : std::uint8_t { Float32, Float16, UInt8, UInt4 };

// JSON names: "exclusive", "additional" (the default).
enum class RoutingMode : std::uint8_t { Exclusive, Additional };

// Dense-vector settings of a field. Only "dim" is required; the rest have the defaults
// below. The two paths are used exactly as written (not relative to the index directory).
struct DenseVectorConfig {
  std::uint64_t dim = 0;  // "usize" in messages
  VectorIndexType index_type = VectorIndexType::RaBitQ;
  bool store_raw = true;
  std::optional<std::string> coarse_centroids_path;
  std::optional<std::string> pq_codebook_path;
  std::uint64_t nprobe = 32;
  std::optional<std::uint64_t> mrl_dim;

  bool operator==(const DenseVectorConfig&) const = default;
};

struct SparseVectorConfig {
  IndexSize index_size = IndexSize::U16;                                 // required
  WeightQuantization weight_quantization = WeightQuantization::Float32;  // required
  float weight_threshold = 0.0f;

  bool operator==(const SparseVectorConfig&) const = default;
};

struct FieldEntry {
  std::string name;
  FieldType field_type = FieldType::Text;
  bool indexed = false;
  bool stored = false;
  std::optional<std::string> tokenizer;  // a tokenizer name, not checked against the registry
  bool multi = false;
  std::optional<SparseVectorConfig> sparse_vector_config;
  std::optional<DenseVectorConfig> dense_vector_config;

  bool operator==(const FieldEntry&) const = default;

  // An independent copy of every entry, in order, sized in one allocation.
  [[nodiscard]] static std::vector<FieldEntry> clone_vec(const std::vector<FieldEntry>& entries);
};

// A query-routing rule: decoded, kept and copied; nothing applies it.
struct QueryRouterRule {
  std::string pattern;
  std::string substitution;
  std::string target_field;
  RoutingMode mode = RoutingMode::Additional;

  bool operator==(const QueryRouterRule&) const = default;

  [[nodiscard]] static std::vector<QueryRouterRule> clone_vec(
      const std::vector<QueryRouterRule>& rules);
};

// Field name -> field id, with the process-seeded string hash (iteration order differs from
// run to run). Transparent: lookups by std::string_view need no copy.
using NameToField = std::unordered_map<std::string, Field, SeededStringHash, std::equal_to<>>;

struct Schema {
  std::vector<FieldEntry> fields;
  NameToField name_to_field;
  std::vector<Field> default_fields;           // empty when left out
  std::vector<QueryRouterRule> query_routers;  // empty when left out

  // The id stored under `name` (exact byte comparison), unchecked against `fields`;
  // nullopt when the map lacks the name.
  [[nodiscard]] std::optional<Field> get_field(std::string_view name) const;

  // The `name` of every entry of `fields`, in order, repeats and empty names included.
  [[nodiscard]] std::vector<std::string> field_names() const;

  // The positions of the entries that are indexed and of type text, ascending.
  [[nodiscard]] static std::vector<Field> collect_field_ids(const std::vector<FieldEntry>& fields);

  // The default search fields: `default_fields` as stored when it is not empty, otherwise
  // `collect_field_ids(fields)`.
  [[nodiscard]] std::vector<Field> default_search_fields() const;

  // A deep copy in a new shared holder: `fields` and `query_routers` by `clone_vec`,
  // `name_to_field` entry by entry, `default_fields` element by element.
  [[nodiscard]] std::shared_ptr<const Schema> deep_copy() const;
};

namespace json {
template <>
[[nodiscard]] std::expected<Schema, JsonError> from_json_slice<Schema>(
    std::span<const std::uint8_t> input);
}  // namespace json

}  // namespace kavori

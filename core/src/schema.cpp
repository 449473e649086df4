/*
 * Tells the JSON reader how to decode a schema, and gives Schema and its entry types their copy
 * and lookup helpers. The EnumDesc specializations list each enum's JSON spellings. The RecordDesc
 * specializations list, per struct, each JSON key with its member and a presence mark.
 * from_json_slice<Schema> hands the bytes to read_whole, which follows these descriptions from
 * Schema down through FieldEntry and QueryRouterRule into the vector configs.
 */
#include "schema.h"

#include <string>

#include "json/record.h"

namespace kavori {
namespace json {

template <>
struct EnumDesc<FieldType> {
  static constexpr auto names = FIELD_TYPE_NAMES;
};
template <>
struct EnumDesc<VectorIndexType> {
  // In the same order as the enumerators of VectorIndexType in schema.h: RaBitQ, IvfRaBitQ, ScaNN.
  static constexpr std::array<std::string_view, 3> names = {"ra_bit_q", "ivf_ra_bit_q", "sca_n_n"};
};
template <>
struct EnumDesc<IndexSize> {
  static constexpr std::array<std::string_view, 2> names = {"U16", "U32"};
};
template <>
struct EnumDesc<WeightQuantization> {
  static constexpr std::array<std::string_view, 4> names = {"Float32", "Float16", "UInt8", "UInt4"};
};
template <>
struct EnumDesc<RoutingMode> {
  static constexpr std::array<std::string_view, 2> names = {"exclusive", "additional"};
};

template <>
struct RecordDesc<DenseVectorConfig> {
  using T = DenseVectorConfig;
  static constexpr std::string_view name = "DenseVectorConfig";
  // Only dim has no Presence mark, so it is the one key this record requires. A Defaulted key that
  // is absent keeps the member default, such as RaBitQ, store_raw true or nprobe 32.
  static constexpr auto fields = std::tuple{
      field<Usize>("dim", &T::dim),
      field("index_type", &T::index_type, Presence::Defaulted),
      field("store_raw", &T::store_raw, Presence::Defaulted),
      field("coarse_centroids_path", &T::coarse_centroids_path, Presence::Defaulted),
      field("pq_codebook_path", &T::pq_codebook_path, Presence::Defaulted),
      field<Usize>("nprobe", &T::nprobe, Presence::Defaulted),
      field<OptionOf<Usize>>("mrl_dim", &T::mrl_dim, Presence::Defaulted),
  };
};

template <>
struct RecordDesc<SparseVectorConfig> {
  using T = SparseVectorConfig;
  static constexpr std::string_view name = "SparseVectorConfig";
  // index_size and weight_quantization have no Presence mark and are both required; an absent
  // weight_threshold stays 0.0.
  static constexpr auto fields = std::tuple{
      field("index_size", &T::index_size),
      field("weight_quantization", &T::weight_quantization),
      field("weight_threshold", &T::weight_threshold, Presence::Defaulted),
  };
};

template <>
struct RecordDesc<FieldEntry> {
  using T = FieldEntry;
  static constexpr std::string_view name = "FieldEntry";
  // tokenizer is the one Presence::Optional key here. multi and the two vector configs are
  // Defaulted, so an entry that omits them keeps false and nullopt.
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("field_type", &T::field_type),
      field("indexed", &T::indexed),
      field("stored", &T::stored),
      field("tokenizer", &T::tokenizer, Presence::Optional),
      field("multi", &T::multi, Presence::Defaulted),
      field("sparse_vector_config", &T::sparse_vector_config, Presence::Defaulted),
      field("dense_vector_config", &T::dense_vector_config, Presence::Defaulted),
  };
};

template <>
struct RecordDesc<QueryRouterRule> {
  using T = QueryRouterRule;
  static constexpr std::string_view name = "QueryRouterRule";
  static constexpr auto fields = std::tuple{
      field("pattern", &T::pattern),
      field("substitution", &T::substitution),
      field("target_field", &T::target_field),
      field("mode", &T::mode, Presence::Defaulted),
  };
};

template <>
struct RecordDesc<Schema> {
  using T = Schema;
  static constexpr std::string_view name = "Schema";
  // default_fields and query_routers may be absent and then stay empty, which is what
  // default_search_fields tests.
  static constexpr auto fields = std::tuple{
      field("fields", &T::fields),
      field("name_to_field", &T::name_to_field),
      field("default_fields", &T::default_fields, Presence::Defaulted),
      field("query_routers", &T::query_routers, Presence::Defaulted),
  };
};

template <>
std::expected<Schema, JsonError> from_json_slice<Schema>(std::span<const std::uint8_t> input) {
  return read_whole<Schema>(input);
}

}  // namespace json

std::vector<FieldEntry> FieldEntry::clone_vec(const std::vector<FieldEntry>& entries) {
  std::vector<FieldEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e);
  return out;
}

std::vector<QueryRouterRule> QueryRouterRule::clone_vec(const std::vector<QueryRouterRule>& rules) {
  std::vector<QueryRouterRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) out.push_back(r);
  return out;
}

std::optional<Field> Schema::get_field(std::string_view name) const {
  const auto it = name_to_field.find(name);
  if (it == name_to_field.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Schema::field_names() const {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

std::vector<Field> Schema::collect_field_ids(const std::vector<FieldEntry>& fields) {
  std::vector<Field> ids;
  // The position i becomes the id. For entries [text indexed, u64 indexed, text not indexed, text
  // indexed], the result is {0, 3}.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].indexed && fields[i].field_type == FieldType::Text) {
      ids.push_back(static_cast<Field>(i));
    }
  }
  return ids;
}

std::vector<Field> Schema::default_search_fields() const {
  // A non-empty default_fields is returned as stored, unchecked against fields. Only an empty one
  // falls back to every indexed text field.
  if (!default_fields.empty()) return default_fields;
  return collect_field_ids(fields);
}

std::shared_ptr<const Schema> Schema::deep_copy() const {
  auto copy = std::make_shared<Schema>();
  copy->fields = FieldEntry::clone_vec(fields);
  copy->name_to_field.reserve(name_to_field.size());
  // emplace never meets a repeated name, because the source map already holds unique keys; the
  // reserve above sizes the buckets once.
  for (const auto& [name, id] : name_to_field) copy->name_to_field.emplace(name, id);
  copy->default_fields.assign(default_fields.begin(), default_fields.end());
  copy->query_routers = QueryRouterRule::clone_vec(query_routers);
  return copy;
}

}  // namespace kavori

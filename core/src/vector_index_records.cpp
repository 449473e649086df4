/*
 * Describes each dense-vector index record to the JSON record reader. Each RecordDesc
 * specialisation gives a record its name and lists its keys as field entries bound to member
 * pointers. The two IVF settings records share one key list through IvfConfigDesc, and the two IVF
 * index records share one through IvfIndexDesc, so each adds only its name. The cluster
 * descriptions are templates over the code type, so one pair serves both QuantizedVector and
 * PQVector clusters. The three from_json_slice specialisations read a whole input as one index
 * through read_whole, and decode_ivfpq_index turns a JSON failure into an I/O error.
 */
#include "vector_index_records.h"

#include "json/record.h"

namespace kavori {
namespace json {

template <>
struct RecordDesc<RaBitQConfig> {
  using T = RaBitQConfig;
  static constexpr std::string_view name = "RaBitQConfig";
  // Only dim is given a type argument (Usize); query_bits and seed take the types of their
  // members.
  static constexpr auto fields = std::tuple{
      field<Usize>("dim", &T::dim),
      field("query_bits", &T::query_bits),
      field("seed", &T::seed),
  };
};

template <>
struct RecordDesc<RaBitQCodebook> {
  using T = RaBitQCodebook;
  static constexpr std::string_view name = "RaBitQCodebook";
  static constexpr auto fields = std::tuple{
      field("config", &T::config),
      field("random_signs", &T::random_signs),
      field("random_perm", &T::random_perm),
      field("version", &T::version),
  };
};

template <>
struct RecordDesc<QuantizedVector> {
  using T = QuantizedVector;
  static constexpr std::string_view name = "QuantizedVector";
  static constexpr auto fields = std::tuple{
      field("bits", &T::bits),
      field("dist_to_centroid", &T::dist_to_centroid),
      field("self_dot", &T::self_dot),
      field("popcount", &T::popcount),
  };
};

template <>
struct RecordDesc<RaBitQIndex> {
  using T = RaBitQIndex;
  static constexpr std::string_view name = "RaBitQIndex";
  // raw_vectors is the only key marked Optional, matching its std::optional member; the other
  // three keys carry no presence argument.
  static constexpr auto fields = std::tuple{
      field("codebook", &T::codebook),
      field("centroid", &T::centroid),
      field("vectors", &T::vectors),
      field("raw_vectors", &T::raw_vectors, Presence::Optional),
  };
};

// The settings records of the two inverted-file kinds: the same four keys, two records.
template <class T>
struct IvfConfigDesc {
  // The three counts go through Usize, which the header's comments tie to "usize" in messages;
  // store_raw is read as its bool member.
  static constexpr auto fields = std::tuple{
      field<Usize>("dim", &T::dim),
      field<Usize>("default_nprobe", &T::default_nprobe),
      field("store_raw", &T::store_raw),
      field<Usize>("rerank_factor", &T::rerank_factor),
  };
};
// The fields come from IvfConfigDesc instantiated on this type, so their member pointers belong to
// IVFRaBitQConfig; only the name is added here.
template <>
struct RecordDesc<IVFRaBitQConfig> : IvfConfigDesc<IVFRaBitQConfig> {
  static constexpr std::string_view name = "IVFRaBitQConfig";
};
template <>
struct RecordDesc<IVFPQConfig> : IvfConfigDesc<IVFPQConfig> {
  static constexpr std::string_view name = "IVFPQConfig";
};

// The cluster records use the same names whatever their code type.
template <class C>
struct RecordDesc<ClusterData<C>> {
  using T = ClusterData<C>;
  static constexpr std::string_view name = "ClusterData";
  static constexpr auto fields = std::tuple{
      field("doc_ids", &T::doc_ids),
      field("codes", &T::codes),
      field("raw_vectors", &T::raw_vectors, Presence::Optional),
  };
};

template <class C>
struct RecordDesc<ClusterStorage<C>> {
  using T = ClusterStorage<C>;
  static constexpr std::string_view name = "ClusterStorage";
  // clusters is read into a ClusterMap keyed by std::uint32_t cluster numbers, and total_vectors
  // goes through Usize like the settings counts.
  static constexpr auto fields = std::tuple{
      field("clusters", &T::clusters),
      field<Usize>("total_vectors", &T::total_vectors),
  };
};

// T supplies the member pointers, so config and clusters resolve to each index's own settings and
// code types.
template <class T>
struct IvfIndexDesc {
  static constexpr auto fields = std::tuple{
      field("config", &T::config),
      field("centroids_version", &T::centroids_version),
      field("codebook_version", &T::codebook_version),
      field("clusters", &T::clusters),
  };
};
template <>
struct RecordDesc<IVFRaBitQIndex> : IvfIndexDesc<IVFRaBitQIndex> {
  static constexpr std::string_view name = "IVFRaBitQIndex";
};

// The code type of the clusters inside IVFPQIndex.
template <>
struct RecordDesc<PQVector> {
  using T = PQVector;
  static constexpr std::string_view name = "PQVector";
  static constexpr auto fields = std::tuple{
      field("codes", &T::codes),
      field("norm", &T::norm),
  };
};

template <>
struct RecordDesc<IVFPQIndex> : IvfIndexDesc<IVFPQIndex> {
  static constexpr std::string_view name = "IVFPQIndex";
};

// Explicit specialisations of the templates declared in the header; each hands the whole input to
// read_whole for its own type.
template <>
std::expected<RaBitQIndex, JsonError> from_json_slice<RaBitQIndex>(
    std::span<const std::uint8_t> input) {
  return read_whole<RaBitQIndex>(input);
}
template <>
std::expected<IVFRaBitQIndex, JsonError> from_json_slice<IVFRaBitQIndex>(
    std::span<const std::uint8_t> input) {
  return read_whole<IVFRaBitQIndex>(input);
}
template <>
std::expected<IVFPQIndex, JsonError> from_json_slice<IVFPQIndex>(
    std::span<const std::uint8_t> input) {
  return read_whole<IVFPQIndex>(input);
}

}  // namespace json

IoResult<IVFPQIndex> decode_ivfpq_index(std::span<const std::uint8_t> body) {
  auto index = json::from_json_slice<IVFPQIndex>(body);
  // The JSON reader's message is moved into the invalid-data error rather than copied.
  if (!index) return std::unexpected(invalid_data(std::move(index.error().message)));
  // Moving out of *index hands over the cluster map and its vectors without copying them.
  return std::move(*index);
}

}  // namespace kavori

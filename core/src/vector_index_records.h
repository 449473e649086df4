#pragma once
// The JSON records of a segment's dense-vector indexes: the flat RaBitQ index, the
// inverted-file RaBitQ index and the inverted-file product-quantised (IVF-PQ) index, with
// their settings, codebook and cluster records.
//
// Plain values, only read. No stored value is checked against another, against the
// schema's `DenseVectorConfig` or against the codebook and centroid files: list lengths,
// "total_vectors", "dim", "popcount" and the versions are kept exactly as read.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "json/json.h"
#include "util/siphash.h"

namespace kavori {

// Full-precision vectors, one list of floats per vector.
using RawVectors = std::vector<std::vector<float>>;

struct RaBitQConfig {
  std::uint64_t dim = 0;
  std::uint8_t query_bits = 0;
  std::uint64_t seed = 0;
  bool operator==(const RaBitQConfig&) const = default;
};

struct RaBitQCodebook {
  RaBitQConfig config;
  std::vector<std::int8_t> random_signs;   // +1 / -1 when built, kept as stored when read
  std::vector<std::uint32_t> random_perm;  // not checked to be a permutation
  std::uint64_t version = 0;
  bool operator==(const RaBitQCodebook&) const = default;
};

struct QuantizedVector {
  std::vector<std::uint8_t> bits;
  float dist_to_centroid = 0.0f;
  float self_dot = 0.0f;
  std::uint32_t popcount = 0;  // as stored, not recomputed from `bits`
  bool operator==(const QuantizedVector&) const = default;
};

struct RaBitQIndex {
  RaBitQCodebook codebook;
  std::vector<float> centroid;
  std::vector<QuantizedVector> vectors;
  std::optional<RawVectors> raw_vectors;
  bool operator==(const RaBitQIndex&) const = default;
};

struct IVFRaBitQConfig {
  std::uint64_t dim = 0;             // "usize" in messages
  std::uint64_t default_nprobe = 0;  // "usize"
  bool store_raw = false;
  std::uint64_t rerank_factor = 0;  // "usize"
  bool operator==(const IVFRaBitQConfig&) const = default;
};

// The vectors of one cluster; C is the code type (QuantizedVector or PQVector).
template <class C>
struct ClusterData {
  std::vector<std::uint32_t> doc_ids;  // segment-local document ids
  std::vector<C> codes;
  std::optional<RawVectors> raw_vectors;
  bool operator==(const ClusterData&) const = default;
};

// Cluster number -> cluster, with the process-seeded integer hash.
template <class C>
using ClusterMap = std::unordered_map<std::uint32_t, ClusterData<C>, SeededIntHash>;

template <class C>
struct ClusterStorage {
  ClusterMap<C> clusters;
  std::uint64_t total_vectors = 0;  // as stored by the writer
  bool operator==(const ClusterStorage&) const = default;
};

struct IVFRaBitQIndex {
  IVFRaBitQConfig config;
  std::uint64_t centroids_version = 0;
  std::uint64_t codebook_version = 0;
  ClusterStorage<QuantizedVector> clusters;
  bool operator==(const IVFRaBitQIndex&) const = default;
};

struct PQVector {
  std::vector<std::uint8_t> codes;
  float norm = 0.0f;
  bool operator==(const PQVector&) const = default;
};

struct IVFPQConfig {
  std::uint64_t dim = 0;             // "usize" in messages
  std::uint64_t default_nprobe = 0;  // "usize"
  bool store_raw = false;
  std::uint64_t rerank_factor = 0;  // "usize"
  bool operator==(const IVFPQConfig&) const = default;
};

struct IVFPQIndex {
  IVFPQConfig config;
  std::uint64_t centroids_version = 0;
  std::uint64_t codebook_version = 0;
  ClusterStorage<PQVector> clusters;
  bool operator==(const IVFPQIndex&) const = default;
};

namespace json {
template <>
[[nodiscard]] std::expected<RaBitQIndex, JsonError> from_json_slice<RaBitQIndex>(
    std::span<const std::uint8_t> input);
template <>
[[nodiscard]] std::expected<IVFRaBitQIndex, JsonError> from_json_slice<IVFRaBitQIndex>(
    std::span<const std::uint8_t> input);
template <>
[[nodiscard]] std::expected<IVFPQIndex, JsonError> from_json_slice<IVFPQIndex>(
    std::span<const std::uint8_t> input);
}  // namespace json

// Decodes the body of an IVF-PQ `.vectors` entry: the whole input is one `IVFPQIndex`
// (optionally followed by JSON whitespace). A failure is an invalid-data I/O error whose
// message is the JSON reader's message with its position.
[[nodiscard]] IoResult<IVFPQIndex> decode_ivfpq_index(std::span<const std::uint8_t> body);

}  // namespace kavori

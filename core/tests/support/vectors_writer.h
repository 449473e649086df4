#pragma once
// Test-only writer of the dense-vector files: a segment's ".vectors" file, PQ codebook files
// and coarse-centroids files. Never part of the library.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vector_index_records.h"

namespace kavori::testing {

// JSON bodies of ".vectors" entries, in the records' object form. Floats are written with
// nine significant digits, so they read back to the same bits; an infinity is written as
// +-1e39 (which reads back as an infinity) and NaN as 0.
[[nodiscard]] std::string to_json(const RaBitQIndex& index);
[[nodiscard]] std::string to_json(const IVFRaBitQIndex& index);
[[nodiscard]] std::string to_json(const IVFPQIndex& index);

// A small flat RaBitQ record of dimension 4 with two quantized vectors (and, when
// `with_raw`, their raw values): the sample that tests and fuzz seeds start from.
[[nodiscard]] RaBitQIndex sample_rabitq_index(bool with_raw = false);

// One ".vectors" entry whose body the writer places after the directory.
struct VectorBodyEntry {
  std::uint32_t field_id = 0;
  std::uint8_t index_type = 0;
  std::string body;  // the JSON index record, or any bytes for damaged cases
};

// A directory entry written as given, for damaged files.
struct RawVectorEntry {
  std::uint32_t field_id = 0;
  std::uint8_t index_type = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The count, the directory, then the bodies in entry order.
[[nodiscard]] std::vector<std::uint8_t> vectors_file_bytes(
    std::span<const VectorBodyEntry> entries);
// The count n (which may differ from entries.size()), the raw entries, then `tail`.
[[nodiscard]] std::vector<std::uint8_t> raw_vectors_file_bytes(
    std::uint32_t n, std::span<const RawVectorEntry> entries, std::span<const std::uint8_t> tail);

struct PQCodebookContent {
  std::uint32_t format_version = 2;  // < 2: layout 1
  std::uint64_t codebook_version = 0;
  std::uint32_t dim = 0;
  std::uint32_t num_subspaces = 0;
  std::uint32_t subspace_dim = 0;  // layout 2 only; layout 1 derives dim / num_subspaces
  std::uint32_t num_centroids = 0;
  bool first_flag = false;
  float first_float = 0.0f;  // layout 2 only
  float second_float = 0.0f;
  bool second_flag = false;                    // layout 2 only
  std::uint32_t header_count = 0;              // layout 2 only
  std::optional<std::vector<float>> rotation;  // layout 2 only
  std::vector<float> centroids;
  std::optional<std::vector<float>> norms;
};
// Writes the arrays as given: their lengths are not checked against the header.
[[nodiscard]] std::vector<std::uint8_t> pq_codebook_bytes(const PQCodebookContent& content);

struct CoarseCentroidsContent {
  std::uint32_t format_version = 2;  // < 2: layout 1
  std::uint64_t centroids_version = 0;
  std::uint32_t num_clusters = 0;
  std::uint32_t dim = 0;
  bool has_extra = false;  // layout 2 only
  std::uint32_t extra_count = 0;
  bool extra_flag = false;
  float extra_value = 0.0f;
  std::vector<float> centroids;
};
[[nodiscard]] std::vector<std::uint8_t> coarse_centroids_bytes(
    const CoarseCentroidsContent& content);

// Writes `bytes` to `path`, replacing the file.
void write_file_bytes(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace kavori::testing

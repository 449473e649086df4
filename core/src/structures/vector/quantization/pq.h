#pragma once
// Product-quantisation codebooks and coarse (inverted-file) centroids: two small binary files
// named by a dense-vector field's configuration, read whole and parsed from memory. Nothing
// in the system writes them.
//
// Both loaders treat every count in the file as untrusted: array sizes are products of header
// values, computed without overflow and compared with the bytes left before anything is
// reserved, so a short or lying file fails with "failed to fill whole buffer" and never
// over-allocates. Loaded values are immutable and may be shared between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace kavori {

// The first four bytes of the two files, little-endian: "KBCS" and "CVCH".
inline constexpr std::uint32_t CODEBOOK_MAGIC = 0x5343424B;
inline constexpr std::uint32_t CENTROIDS_MAGIC = 0x48435643;

// PQ codebook file, little-endian.
//   offset  size            field
//   0       4               magic            == CODEBOOK_MAGIC ("KBCS")
//   4       4               format version   < 2: layout 1, >= 2: layout 2; not kept
//   8       8               codebook_version
//   16      4               dim
//   20      4               num_subspaces (M)
// Layout 1:
//   24      4               num_centroids (K) per subspace
//   28      1               first flag (non-zero = true)
//   29      4               second float
//   33                      data; subspace_dim = dim / M (M must be non-zero)
// Layout 2:
//   24      4               subspace_dim
//   28      4               num_centroids (K)
//   32      1               first flag
//   33      4               first float
//   37      4               second float
//   41      1               second flag
//   42      4               header count
//   46      1               has_rotation
//   47      4*dim*dim       rotation, only when has_rotation != 0
// Data (both layouts):
//           4*M*K*sub_dim   centroids
//           1               has_norms
//           4*M*K           norms, only when has_norms != 0
// Trailing bytes are ignored.
struct PQCodebook {
  static constexpr std::uint32_t MAGIC = CODEBOOK_MAGIC;
  // Kept with every codebook; not stored in the file.
  static constexpr std::size_t FIXED_WORD = 42;

  std::vector<float> centroids;
  std::optional<std::vector<float>> rotation;
  std::optional<std::vector<float>> norms;
  std::size_t dim = 0;
  std::size_t num_subspaces = 0;
  std::size_t subspace_dim = 0;
  std::size_t num_centroids = 0;
  std::size_t fixed_word = FIXED_WORD;
  // Header values carried as read; nothing in the system interprets them. Layout 1 has no
  // first float (10.0), no second flag (false) and no header count (0).
  std::size_t header_count = 0;
  float first_float = 10.0f;
  float second_float = 0.0f;
  bool first_flag = false;
  bool second_flag = false;
  std::uint64_t codebook_version = 0;

  // Reads the whole file at `path` exactly as given (a relative path resolves against the
  // working directory) and parses it. The platform's error is returned unchanged.
  [[nodiscard]] static IoResult<PQCodebook> load(const std::string& path);
  // Parses a whole codebook file held in memory.
  [[nodiscard]] static IoResult<PQCodebook> parse(std::span<const std::uint8_t> bytes);

  bool operator==(const PQCodebook&) const = default;
};

// Coarse-centroids file, little-endian.
//   offset  size            field
//   0       4               magic            == CENTROIDS_MAGIC ("CVCH")
//   4       4               format version   < 2: layout 1, >= 2: layout 2; not kept
//   8       8               centroids_version
//   16      4               num_clusters
//   20      4               dim
// Layout 1: data at 24.
// Layout 2:
//   24      1               has_extra
//   25      4               extra count      only when has_extra != 0
//   29      1               extra flag       only when has_extra != 0
//   30      4               extra float      only when has_extra != 0
//   25|34                   data
// Data: 4*num_clusters*dim centroids; trailing bytes are ignored.
struct CoarseCentroids {
  static constexpr std::uint32_t MAGIC = CENTROIDS_MAGIC;

  // Carried as read; nothing in the system interprets them.
  struct Extra {
    std::size_t count = 0;
    float value = 0.0f;
    bool flag = false;
    bool operator==(const Extra&) const = default;
  };

  std::vector<float> centroids;
  std::optional<Extra> extra;
  std::size_t dim = 0;
  std::uint64_t centroids_version = 0;
  std::uint32_t num_clusters = 0;

  // As PQCodebook::load, for a coarse-centroids file.
  [[nodiscard]] static IoResult<CoarseCentroids> load(const std::string& path);
  [[nodiscard]] static IoResult<CoarseCentroids> parse(std::span<const std::uint8_t> bytes);

  bool operator==(const CoarseCentroids&) const = default;
};

}  // namespace kavori

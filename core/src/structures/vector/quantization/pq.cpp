/*
 * Parses the two binary files of product quantisation, the PQ codebook and the coarse centroids,
 * from an in-memory byte span, with load reading a whole file first. Each parse reads header
 * fields strictly in file order through one ByteReader and picks a layout from the format word. It
 * then sizes every float array with checked_product and read_floats. Any short read or impossible
 * size ends the parse with the reader's error, and no partial object is returned.
 */
#include "structures/vector/quantization/pq.h"

#include <bit>
#include <limits>

#include "byte_reader.h"
#include "directories/file_access.h"

namespace kavori {
namespace {

// a * b * c without overflow, or nullopt.
std::optional<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b,
                                             std::uint64_t c = 1) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // Division replaces multiplication so overflow is found before it happens; a zero factor skips
  // the test because the product is then zero. Example: a = b = 2^32 gives MAX / b = 2^32 - 1 < a,
  // so nullopt.
  if (b != 0 && a > MAX / b) return std::nullopt;
  const std::uint64_t ab = a * b;
  if (c != 0 && ab > MAX / c) return std::nullopt;
  return ab * c;
}

// `count` consecutive f32 values. The size is checked against the remaining bytes before
// anything is reserved, whatever the count.
IoResult<std::vector<float>> read_floats(ByteReader& reader, std::optional<std::uint64_t> count) {
  // An overflowed count (nullopt) fails the same way as a file that is too short. Comparing
  // against remaining() / 4 keeps n * 4 below from overflowing. With 10 bytes left, at most 2
  // floats fit, so a count of 3 fails here.
  if (!count || *count > reader.remaining() / 4) return std::unexpected(fill_buffer_eof());
  const auto n = static_cast<std::size_t>(*count);
  KV_ASSIGN_OR_RETURN(auto bytes, reader.read_bytes(n * 4));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(load_u32_le(&bytes[i * 4]));
  return out;
}

}  // namespace

IoResult<PQCodebook> PQCodebook::parse(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  KV_ASSIGN_OR_RETURN(const auto magic, reader.read_u32_le());
  if (magic != MAGIC) return std::unexpected(invalid_data("Invalid codebook file magic"));
  KV_ASSIGN_OR_RETURN(const auto format, reader.read_u32_le());
  PQCodebook cb;
  KV_ASSIGN_OR_RETURN(cb.codebook_version, reader.read_u64_le());
  KV_ASSIGN_OR_RETURN(const auto dim, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(const auto m, reader.read_u32_le());
  cb.dim = dim;
  cb.num_subspaces = m;

  // Every format word from 0 to 1 selects layout 1, and every larger value selects layout 2.
  if (format < 2) {
    KV_ASSIGN_OR_RETURN(const auto k, reader.read_u32_le());
    KV_ASSIGN_OR_RETURN(const auto flag, reader.read_u8());
    KV_ASSIGN_OR_RETURN(cb.second_float, reader.read_f32_le());
    cb.num_centroids = k;
    cb.first_flag = flag != 0;
    // No subspace dimension can be derived from zero subspaces.
    if (m == 0) return std::unexpected(invalid_data("Invalid codebook: zero subspaces"));
    // Integer division truncates: dim 100 with M 8 gives subspace_dim 12, so the centroid array
    // holds 8 * K * 12 floats and ignores the remaining dimensions.
    cb.subspace_dim = dim / m;
  } else {
    KV_ASSIGN_OR_RETURN(const auto sub_dim, reader.read_u32_le());
    KV_ASSIGN_OR_RETURN(const auto k, reader.read_u32_le());
    KV_ASSIGN_OR_RETURN(const auto flag1, reader.read_u8());
    KV_ASSIGN_OR_RETURN(cb.first_float, reader.read_f32_le());
    KV_ASSIGN_OR_RETURN(cb.second_float, reader.read_f32_le());
    KV_ASSIGN_OR_RETURN(const auto flag2, reader.read_u8());
    KV_ASSIGN_OR_RETURN(const auto count, reader.read_u32_le());
    KV_ASSIGN_OR_RETURN(const auto has_rotation, reader.read_u8());
    cb.subspace_dim = sub_dim;
    cb.num_centroids = k;
    cb.first_flag = flag1 != 0;
    cb.second_flag = flag2 != 0;
    cb.header_count = count;
    if (has_rotation != 0) {
      // dim is 32-bit, so dim * dim always fits in 64 bits, and only the remaining-bytes check can
      // reject the rotation.
      KV_ASSIGN_OR_RETURN(cb.rotation, read_floats(reader, checked_product(dim, dim)));
    }
  }

  // In layout 2, subspace_dim comes from the file and is not checked against dim / M. Example: M
  // 8, K 256, subspace_dim 16 needs 32768 floats, or 131072 bytes.
  KV_ASSIGN_OR_RETURN(
      cb.centroids,
      read_floats(reader, checked_product(cb.num_subspaces, cb.num_centroids, cb.subspace_dim)));
  KV_ASSIGN_OR_RETURN(const auto has_norms, reader.read_u8());
  if (has_norms != 0) {
    // Norms hold one float per centroid per subspace, M * K in all.
    KV_ASSIGN_OR_RETURN(cb.norms,
                        read_floats(reader, checked_product(cb.num_subspaces, cb.num_centroids)));
  }
  return cb;
}

IoResult<PQCodebook> PQCodebook::load(const std::string& path) {
  KV_ASSIGN_OR_RETURN(const auto bytes, file_access::read_whole(path));
  return parse(bytes);
}

IoResult<CoarseCentroids> CoarseCentroids::parse(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  KV_ASSIGN_OR_RETURN(const auto magic, reader.read_u32_le());
  if (magic != MAGIC) return std::unexpected(invalid_data("Invalid centroids file magic"));
  KV_ASSIGN_OR_RETURN(const auto format, reader.read_u32_le());
  CoarseCentroids cc;
  KV_ASSIGN_OR_RETURN(cc.centroids_version, reader.read_u64_le());
  KV_ASSIGN_OR_RETURN(cc.num_clusters, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(const auto dim, reader.read_u32_le());
  cc.dim = dim;
  if (format >= 2) {
    KV_ASSIGN_OR_RETURN(const auto has_extra, reader.read_u8());
    if (has_extra != 0) {
      Extra extra;
      KV_ASSIGN_OR_RETURN(const auto count, reader.read_u32_le());
      KV_ASSIGN_OR_RETURN(const auto flag, reader.read_u8());
      KV_ASSIGN_OR_RETURN(extra.value, reader.read_f32_le());
      extra.count = count;
      extra.flag = flag != 0;
      cc.extra = extra;
    }
  }
  KV_ASSIGN_OR_RETURN(cc.centroids, read_floats(reader, checked_product(cc.num_clusters, dim)));
  return cc;
}

IoResult<CoarseCentroids> CoarseCentroids::load(const std::string& path) {
  KV_ASSIGN_OR_RETURN(const auto bytes, file_access::read_whole(path));
  return parse(bytes);
}

}  // namespace kavori

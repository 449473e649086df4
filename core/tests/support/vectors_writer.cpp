#include "support/vectors_writer.h"

#include <fstream>

#include "support/byte_builder.h"

namespace kavori::testing {
namespace {

constexpr std::uint32_t CODEBOOK_MAGIC = 0x5343424B;
constexpr std::uint32_t CENTROIDS_MAGIC = 0x48435643;
constexpr std::uint64_t ENTRY_LEN = 21;

void floats(ByteBuilder& b, const std::vector<float>& values) {
  for (float v : values) b.f32_le(v);
}

}  // namespace

std::vector<std::uint8_t> raw_vectors_file_bytes(std::uint32_t n,
                                                 std::span<const RawVectorEntry> entries,
                                                 std::span<const std::uint8_t> tail) {
  ByteBuilder b;
  b.u32_le(n);
  for (const auto& e : entries) {
    b.u32_le(e.field_id).u8(e.index_type).u64_le(e.offset).u64_le(e.length);
  }
  b.raw(tail);
  return b.take();
}

std::vector<std::uint8_t> vectors_file_bytes(std::span<const VectorEntrySpec> entries) {
  std::vector<RawVectorEntry> raw;
  std::vector<std::uint8_t> bodies;
  std::uint64_t offset = 4 + ENTRY_LEN * entries.size();
  for (const auto& e : entries) {
    raw.push_back({e.field_id, e.index_type, offset, e.body.size()});
    bodies.insert(bodies.end(), e.body.begin(), e.body.end());
    offset += e.body.size();
  }
  return raw_vectors_file_bytes(static_cast<std::uint32_t>(entries.size()), raw, bodies);
}

std::vector<std::uint8_t> pq_codebook_bytes(const PQCodebookSpec& s) {
  ByteBuilder b;
  b.u32_le(CODEBOOK_MAGIC).u32_le(s.format_version).u64_le(s.codebook_version);
  b.u32_le(s.dim).u32_le(s.num_subspaces);
  if (s.format_version < 2) {
    b.u32_le(s.num_centroids).u8(s.first_flag ? 1 : 0).f32_le(s.second_float);
  } else {
    b.u32_le(s.subspace_dim).u32_le(s.num_centroids).u8(s.first_flag ? 1 : 0);
    b.f32_le(s.first_float).f32_le(s.second_float).u8(s.second_flag ? 1 : 0);
    b.u32_le(s.header_count).u8(s.rotation ? 1 : 0);
    if (s.rotation) floats(b, *s.rotation);
  }
  floats(b, s.centroids);
  b.u8(s.norms ? 1 : 0);
  if (s.norms) floats(b, *s.norms);
  return b.take();
}

std::vector<std::uint8_t> coarse_centroids_bytes(const CoarseCentroidsSpec& s) {
  ByteBuilder b;
  b.u32_le(CENTROIDS_MAGIC).u32_le(s.format_version).u64_le(s.centroids_version);
  b.u32_le(s.num_clusters).u32_le(s.dim);
  if (s.format_version >= 2) {
    b.u8(s.has_extra ? 1 : 0);
    if (s.has_extra) b.u32_le(s.extra_count).u8(s.extra_flag ? 1 : 0).f32_le(s.extra_value);
  }
  floats(b, s.centroids);
  return b.take();
}

void write_file_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kavori::testing

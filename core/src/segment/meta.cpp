#include "segment/meta.h"

#include <utility>

#include "byte_reader.h"

namespace kavori {

namespace {
constexpr std::size_t HEADER_LEN = 20;  // segment id and num_docs
constexpr std::size_t ENTRY_LEN = 16;   // field id, total_tokens, docs_with_field
}  // namespace

IoResult<SegmentMeta> SegmentMeta::deserialize(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  SegmentMeta meta;
  KV_ASSIGN_OR_RETURN(const std::uint64_t low, reader.read_u64_le());
  KV_ASSIGN_OR_RETURN(const std::uint64_t high, reader.read_u64_le());
  meta.segment_id = (static_cast<SegmentId>(high) << 64) | low;
  KV_ASSIGN_OR_RETURN(meta.num_docs, reader.read_u32_le());
  if (bytes.size() == HEADER_LEN) return meta;

  KV_ASSIGN_OR_RETURN(const std::uint32_t n, reader.read_u32_le());
  // The count is not trusted: a count beyond what the bytes can hold fails below, and the
  // map is never sized from it.
  if (static_cast<std::uint64_t>(n) * ENTRY_LEN > reader.remaining()) {
    return std::unexpected(fill_buffer_eof());
  }
  meta.field_stats.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    KV_ASSIGN_OR_RETURN(const std::uint32_t field, reader.read_u32_le());
    KV_ASSIGN_OR_RETURN(const std::uint64_t total_tokens, reader.read_u64_le());
    KV_ASSIGN_OR_RETURN(const std::uint32_t docs_with_field, reader.read_u32_le());
    meta.field_stats.insert_or_assign(field, FieldStats{total_tokens, docs_with_field});
  }
  return meta;
}

}  // namespace kavori

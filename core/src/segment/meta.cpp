/*
 * Decodes a segment's .meta bytes: a 20-byte header holding the split segment id and the document
 * count. When more bytes follow, it reads a counted list of 16-byte per-field statistic records
 * into a map keyed by field id.
 */
#include "segment/meta.h"

#include <utility>

#include "byte_reader.h"

namespace kavori {

namespace {

constexpr std::size_t HEADER_LEN = 20;  // segment id and num_docs

// One entry: field id, total_tokens, docs_with_field.
struct FieldStatsRecord {
  static constexpr std::size_t LEN = 16;
  static IoResult<std::pair<std::uint32_t, FieldStats>> decode(ByteReader& reader) {
    KV_ASSIGN_OR_RETURN(const std::uint32_t field, reader.read_u32_le());
    KV_ASSIGN_OR_RETURN(const std::uint64_t total_tokens, reader.read_u64_le());
    KV_ASSIGN_OR_RETURN(const std::uint32_t docs_with_field, reader.read_u32_le());
    return std::pair{field, FieldStats{total_tokens, docs_with_field}};
  }
};

}  // namespace

IoResult<SegmentMeta> SegmentMeta::deserialize(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  SegmentMeta meta;
  KV_ASSIGN_OR_RETURN(const std::uint64_t low, reader.read_u64_le());
  KV_ASSIGN_OR_RETURN(const std::uint64_t high, reader.read_u64_le());
  // The high half goes above bit 64; for example, low 5 and high 1 give the id 2^64 + 5.
  meta.segment_id = (static_cast<SegmentId>(high) << 64) | low;
  KV_ASSIGN_OR_RETURN(meta.num_docs, reader.read_u32_le());
  // Only exactly 20 bytes skip the statistics. A length of 21 to 23 fails while reading n.
  if (bytes.size() == HEADER_LEN) return meta;

  KV_ASSIGN_OR_RETURN(const std::uint32_t n, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(const auto entries, decode_array<FieldStatsRecord>(reader, n));
  meta.field_stats.reserve(entries.size());
  // insert_or_assign lets a later record for the same field id replace an earlier one.
  for (const auto& [field, stats] : entries) meta.field_stats.insert_or_assign(field, stats);
  return meta;
}

}  // namespace kavori

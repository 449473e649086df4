/*
 * Lays out a `.meta` file: the low then the high 64 bits of the id, the document count, and unless
 * with_count is false, the entry count followed by 16 bytes per entry (field, total_tokens,
 * docs_with_field).
 */
#include "support/meta_writer.h"

#include "support/byte_builder.h"

namespace kavori::testing {

std::vector<std::uint8_t> write_meta(SegmentId id, std::uint32_t num_docs,
                                     std::span<const std::pair<std::uint32_t, FieldStats>> stats,
                                     bool with_count) {
  ByteBuilder out;
  out.u64_le(static_cast<std::uint64_t>(id)).u64_le(static_cast<std::uint64_t>(id >> 64));
  out.u32_le(num_docs);
  if (!with_count) return out.take();
  out.u32_le(static_cast<std::uint32_t>(stats.size()));
  for (const auto& [field, s] : stats) {
    out.u32_le(field).u64_le(s.total_tokens).u32_le(s.docs_with_field);
  }
  return out.take();
}

}  // namespace kavori::testing

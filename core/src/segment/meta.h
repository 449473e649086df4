#pragma once
// A segment's `.meta` record: its id, the document count and the per-field token statistics
// that BM25 scoring averages over.
//
// `.meta` layout, little-endian, offsets from the start of the file:
//   offset     size  field
//   0          8     low 64 bits of segment_id
//   8          8     high 64 bits of segment_id
//   16         4     num_docs
//   20         4     n, the number of entries; present only when the file is longer than 20
//   24 + 16i   4     entry i: field id
//   28 + 16i   8     entry i: total_tokens
//   36 + 16i   4     entry i: docs_with_field
// No magic, version or checksum; bytes after the n-th entry are ignored. A later entry for
// a field id replaces an earlier one.

#include <cstdint>
#include <span>
#include <unordered_map>

#include "error.h"
#include "segment/segment_id.h"
#include "util/fast_hash.h"

namespace kavori {

// Statistics of one field in one segment; total_tokens / docs_with_field is the field's
// average length in tokens.
struct FieldStats {
  std::uint64_t total_tokens = 0;     // tokens of the field over all documents of the segment
  std::uint32_t docs_with_field = 0;  // documents of the segment that have the field

  friend bool operator==(const FieldStats&, const FieldStats&) = default;
};

struct SegmentMeta {
  SegmentId segment_id = 0;    // as stored; nothing compares it with the listed id
  std::uint32_t num_docs = 0;  // local document ids are 0 .. num_docs - 1
  // By field id. Fields without an entry have no statistics.
  std::unordered_map<std::uint32_t, FieldStats, FastHash> field_stats;

  // Decodes a whole `.meta` file. Every short file, in any of its ways, fails with
  // "failed to fill whole buffer" (unexpected end of input). No value is tested for
  // plausibility.
  [[nodiscard]] static IoResult<SegmentMeta> deserialize(std::span<const std::uint8_t> bytes);
};

}  // namespace kavori

/*
 * Converts 128-bit segment ids to and from hexadecimal text, and derives a segment's file names
 * from the fixed 32-digit form.
 */
#include "segment/segment_id.h"

#include "util/utf8.h"

namespace kavori {

std::optional<SegmentId> parse_segment_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  SegmentId value = 0;
  for (char c : text) {
    const int d = utf8::hex_digit(static_cast<unsigned char>(c));
    if (d < 0) return std::nullopt;
    // Checked before shifting, because the shift would drop a nonzero top nibble. Leading zeros
    // never trip it. A "1" followed by 32 zeros fails on its last digit.
    if (value >> 124) return std::nullopt;  // a further digit would pass 2^128
    value = (value << 4) | static_cast<SegmentId>(d);
  }
  return value;
}

std::string segment_id_hex(SegmentId id) {
  std::string out(32, '0');
  // Fills from the right, one low nibble per step. For example, id 0xab gives 30 zeros and then
  // "ab".
  for (int i = 31; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = utf8::LOWER_HEX_DIGITS[static_cast<unsigned>(id & 0xf)];
    id >>= 4;
  }
  return out;
}

SegmentFiles SegmentFiles::make(SegmentId id) {
  const std::string base = "seg_" + segment_id_hex(id);
  return SegmentFiles{
      .terms_path = base + ".terms",
      .postings_path = base + ".post",
      .store_path = base + ".store",
      .meta_path = base + ".meta",
      .vectors_path = base + ".vectors",
  };
}

}  // namespace kavori

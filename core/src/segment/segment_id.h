#pragma once
// A segment's identity: the 128-bit id, its two text forms (as listed in the segment list,
// and as the 32 digits of the file names) and the names of the segment's five files.

#include <optional>
#include <string>
#include <string_view>

namespace kavori {

// Unsigned 128-bit segment id: a hexadecimal string in the segment list, 32 lowercase
// hexadecimal digits in file names.
// (__extension__ keeps -Wpedantic quiet about the 128-bit type.)
__extension__ typedef unsigned __int128 SegmentId;

// The id as exactly 32 lowercase hexadecimal digits, zero-padded on the left.
[[nodiscard]] std::string segment_id_hex(SegmentId id);

// The five file names of one segment, relative to the index directory: "seg_" followed by
// the 32 digits of the id, then the extension.
struct SegmentFiles {
  std::string terms_path;     // ".terms": the term dictionary
  std::string postings_path;  // ".post": the posting lists
  std::string store_path;     // ".store": the document store
  std::string meta_path;      // ".meta": SegmentMeta
  std::string vectors_path;   // ".vectors": the dense-vector indexes

  // Never fails.
  [[nodiscard]] static SegmentFiles make(SegmentId id);
};

// A segment id as listed in the segment list: an optional "+", then one or more hexadecimal
// digits (either case, any number of leading zeros), of value below 2^128. Anything else:
// nothing.
[[nodiscard]] std::optional<SegmentId> parse_segment_id(std::string_view text);

}  // namespace kavori

#pragma once
// Test-only writer of whole index directories: `schema.json`, `segments.json` and the five
// files of every segment, from stored document records.
//
// Each document is given as the JSON text of its stored record, exactly as it is written
// into the document store ({"field_values": [[0, {"text": "..."}], ...]}). The writer
// decodes it with the library's own reader, tokenises every text value of an indexed text
// field with the lower-casing tokenizer, and computes the postings and field statistics
// from those tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "segment/meta.h"
#include "support/sstable_writer.h"
#include "support/store_writer.h"

namespace kavori::testing {

struct SegmentSpec {
  SegmentId id = 0;
  std::vector<std::string> documents;  // stored JSON records, in local id order
};

struct IndexWriterOptions {
  SSTableWriterOptions terms;
  PostingsWriterOptions postings;
  StoreWriterOptions store;
  // Written as given when set; otherwise the ids of the segments as 32 hex digits. Empty
  // optional plus `write_segments_json` false: no segments.json at all.
  std::optional<std::string> segments_json;
  bool write_segments_json = true;
};

// The five files of one segment, as bytes.
struct SegmentBytes {
  std::vector<std::uint8_t> terms, postings, store, meta;
};

// Builds the files of one segment. Returns an error text for a record that does not decode
// or a schema that does not decode (a broken test, not a case under test).
[[nodiscard]] std::expected<SegmentBytes, std::string> build_segment(
    const std::string& schema_json, const SegmentSpec& segment,
    const IndexWriterOptions& options = {});

// Writes a whole index directory at `dir` (created if missing).
[[nodiscard]] std::expected<void, std::string> write_index(const std::string& dir,
                                                           const std::string& schema_json,
                                                           const std::vector<SegmentSpec>& segments,
                                                           const IndexWriterOptions& options = {});

// Writes one segment's files into `dir` (no schema, no segment list).
[[nodiscard]] std::expected<void, std::string> write_segment(
    const std::string& dir, const std::string& schema_json, const SegmentSpec& segment,
    const IndexWriterOptions& options = {});

}  // namespace kavori::testing

/*
 * Builds a segment in memory by decoding the schema and each JSON record with the library's
 * readers, tokenising indexed text fields, and gathering per-term postings and per-field token
 * statistics, then hands these to the term, store and meta writers. write_segment puts the four
 * resulting buffers under paths from SegmentFiles::make, and write_index wraps that with
 * schema.json, each segment in turn and finally segments.json. Decode failures come back as error
 * text rather than aborting.
 */
#include "support/index_writer.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>

#include "document.h"
#include "json/json.h"
#include "schema.h"
#include "support/meta_writer.h"
#include "support/store_files.h"
#include "tokenizer/mod.h"

namespace kavori::testing {
namespace {

// A view of the string's own bytes with no copy; it is valid only while `s` lives unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<SegmentBytes, std::string> build_segment(const std::string& schema_json,
                                                       const SegmentSpec& segment,
                                                       const IndexWriterOptions& options) {
  auto schema = json::from_json_slice<Schema>(as_bytes(schema_json));
  if (!schema) return std::unexpected("schema: " + schema.error().message);

  const LowercaseTokenizer tokenizer;
  // key bytes -> (doc, term frequency) in doc order
  // Keys as strings: byte order is the dictionary's order.
  std::map<std::string, std::vector<Posting>> postings;
  std::map<std::uint32_t, FieldStats> stats;

  // Local document ids are positions in segment.documents.
  const auto num_docs = static_cast<std::uint32_t>(segment.documents.size());
  for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
    auto document = json::from_json_slice<Document>(as_bytes(segment.documents[doc]));
    if (!document) {
      return std::unexpected("document " + std::to_string(doc) + ": " + document.error().message);
    }
    std::map<std::uint32_t, std::uint64_t> tokens_in_field;
    std::map<std::string, std::uint32_t> term_freqs;
    // Skipped without error: field ids beyond the schema, fields that are not indexed or not Text,
    // and values that do not hold a string.
    for (const auto& [field, value] : document->field_values) {
      if (field >= schema->fields.size()) continue;
      const FieldEntry& entry = schema->fields[field];
      if (!entry.indexed || entry.field_type != FieldType::Text) continue;
      const auto* text = std::get_if<std::string>(&value.value);
      if (text == nullptr) continue;
      // Created before tokenising, so a text that yields no tokens still counts its document in
      // docs_with_field with zero tokens.
      auto& count = tokens_in_field[field];
      for (const Token& token : tokenizer.tokenize(*text)) {
        ++count;
        // Keys begin with the field id in little-endian bytes, so the map's byte order groups
        // terms by field but, past field 255, not in numeric field order.
        const auto key = term_key(field, token.text);
        ++term_freqs[std::string(key.begin(), key.end())];
      }
    }
    for (const auto& [field, count] : tokens_in_field) {
      auto& s = stats[field];
      s.total_tokens += count;
      s.docs_with_field += 1;
    }
    // Docs are visited in ascending order and term_freqs holds each key once, so every list is
    // ascending with one posting per doc; the text "a b a" in field 0 gives (doc, 2) for "a",
    // (doc, 1) for "b" and 3 tokens.
    for (const auto& [key, tf] : term_freqs) postings[key].emplace_back(doc, tf);
  }

  std::vector<TermWithPostings> terms;
  terms.reserve(postings.size());
  // Lists are moved out of the map, which is not read again.
  for (auto& [key, list] : postings) {
    terms.push_back(
        TermWithPostings{std::vector<std::uint8_t>(key.begin(), key.end()), std::move(list)});
  }
  // The postings options decide per term whether its list goes inline in the dictionary or into
  // the postings bytes.
  TermFiles term_files = write_term_files(terms, options.terms, options.postings);

  // Map order: statistics are written in ascending field id.
  std::vector<std::pair<std::uint32_t, FieldStats>> stat_list(stats.begin(), stats.end());
  SegmentBytes out;
  out.terms = std::move(term_files.terms);
  out.postings = std::move(term_files.postings);
  // The store receives the original JSON text, not the decoded document.
  out.store = write_store(segment.documents, options.store);
  out.meta = write_meta(segment.id, num_docs, stat_list);
  return out;
}

std::expected<void, std::string> write_segment(const std::string& dir,
                                               const std::string& schema_json,
                                               const SegmentSpec& segment,
                                               const IndexWriterOptions& options) {
  auto bytes = build_segment(schema_json, segment, options);
  if (!bytes) return std::unexpected(bytes.error());
  // Unlike write_index, this does not create `dir`.
  const SegmentFiles files = SegmentFiles::make(segment.id);
  const std::filesystem::path root(dir);
  write_bytes_to_file(root / files.terms_path, bytes->terms);
  write_bytes_to_file(root / files.postings_path, bytes->postings);
  write_bytes_to_file(root / files.store_path, bytes->store);
  write_bytes_to_file(root / files.meta_path, bytes->meta);
  return {};
}

std::expected<void, std::string> write_index(const std::string& dir, const std::string& schema_json,
                                             const std::vector<SegmentSpec>& segments,
                                             const IndexWriterOptions& options) {
  std::error_code ec;
  // No error code is set when `dir` already exists, so an existing directory is reused.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir + ": " + ec.message());
  const std::filesystem::path root(dir);
  write_bytes_to_file(root / "schema.json", as_bytes(schema_json));
  std::string list = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // On the first failing segment its error is returned; schema.json and earlier segments' files
    // stay written and segments.json is not written.
    auto written = write_segment(dir, schema_json, segments[i], options);
    if (!written) return written;
    // Builds a JSON array of quoted ids, such as ["A","B"] for two segments, even when it ends up
    // unused.
    if (i > 0) list.push_back(',');
    list.push_back('"');
    list.append(segment_id_hex(segments[i].id));
    list.push_back('"');
  }
  list += "]";
  // A given segments_json wins over write_segments_json.
  if (options.segments_json) {
    write_bytes_to_file(root / "segments.json", as_bytes(*options.segments_json));
  } else if (options.write_segments_json) {
    write_bytes_to_file(root / "segments.json", as_bytes(list));
  }
  return {};
}

}  // namespace kavori::testing

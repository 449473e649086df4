// kavori-write-index: writes a test or sample index directory from a JSON description.
//
//   kavori-write-index <index-dir> <description.json>
//
// The description is one JSON object; every key is optional:
//   "schema":   the schema, written as schema.json: a JSON string is written as its text
//               exactly (so broken schemas can be written too), any other value as JSON.
//               Without it, an existing schema.json of the directory is used.
//   "segments": a list of segments, each an object with
//       "docs":          the stored documents in local id order; a JSON string is stored as
//                        its text exactly (a record that does not decode is stored, but adds
//                        no postings), any other value as its JSON text;
//       "id":            the segment id as listed in segments.json (default: the segment's
//                        1-based position); the files are named from its value;
//       "num_docs":      the document count written into `.meta` (default: the number of
//                        docs);
//       "docs_per_block": documents per store block (default 16);
//       "dictionary":    true to compress the store with a trained zstd dictionary;
//       "term_dictionary": true to compress the term dictionary's blocks with one;
//       "vectors":       the entries of a `.vectors` file to write, each an object with
//                        "field_id", "index_type" (counts) and "body" (a JSON string is
//                        written as its text exactly, any other value as its JSON text), in
//                        file order; without it no `.vectors` file is written.
//   "segment_list": false to leave segments.json alone (default: it lists the segments of
//               the description, in order; without "segments" it is not written).
//
// The segment files come from the whole-index test writer (support/index_writer.h): its
// postings are those of the lower-casing tokenizer over every text value of an indexed text
// field. A record that does not decode is stored as it is and adds no postings.
//
// Test-only: never part of the library.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "document.h"
#include "index/mod.h"
#include "json/json.h"
#include "segment/meta.h"
#include "support/index_writer.h"
#include "support/meta_writer.h"
#include "support/store_files.h"
#include "support/store_writer.h"
#include "support/vectors_writer.h"

namespace {

using kavori::Document;
using kavori::FieldStats;
using kavori::JsonMember;
using kavori::JsonValue;
using kavori::SegmentId;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "kavori-write-index: " << message << "\n";
  std::exit(1);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// --- JSON text of a decoded value ---------------------------------------------------------

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

// Numbers keep their form: unsigned and negative integers as integers, floats always with
// a fraction or an exponent (so 5.0 stays a float and -0.0 a negative zero).
void append_json(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      break;
    case JsonValue::Kind::Bool:
      out += std::get<bool>(value.value) ? "true" : "false";
      break;
    case JsonValue::Kind::U64:
      out += std::to_string(std::get<std::uint64_t>(value.value));
      break;
    case JsonValue::Kind::I64:
      out += std::to_string(std::get<std::int64_t>(value.value));
      break;
    case JsonValue::Kind::F64: {
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", std::get<double>(value.value));
      out += text;
      if (std::string_view(text).find_first_of(".e") == std::string_view::npos) out += ".0";
      break;
    }
    case JsonValue::Kind::String:
      append_string(out, std::get<std::string>(value.value));
      break;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : std::get<JsonValue::Array>(value.value)) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const JsonMember& member : std::get<JsonValue::Object>(value.value)) {
        if (!first) out += ',';
        first = false;
        append_string(out, member.key);
        out += ':';
        append_json(out, member.value);
      }
      out += '}';
      break;
    }
  }
}

// A string stands for its own text; anything else for its JSON text.
std::string text_of(const JsonValue& value) {
  if (value.kind() == JsonValue::Kind::String) return std::get<std::string>(value.value);
  std::string out;
  append_json(out, value);
  return out;
}

const JsonValue* member(const JsonValue& object, std::string_view key) { return object.find(key); }

std::optional<bool> bool_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->kind() != JsonValue::Kind::Bool) fail("\"" + std::string(key) + "\" must be a boolean");
  return std::get<bool>(v->value);
}

std::optional<std::uint64_t> uint_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->kind() != JsonValue::Kind::U64) fail("\"" + std::string(key) + "\" must be a count");
  return std::get<std::uint64_t>(v->value);
}

// --- one segment ----------------------------------------------------------------------------

struct SegmentPlan {
  std::string listed_id;  // as segments.json shows it
  SegmentId id = 0;
  std::vector<std::string> records;
  std::optional<std::uint64_t> num_docs;
  std::uint32_t docs_per_block = 16;
  bool dictionary = false;
  bool term_dictionary = false;
  std::optional<std::vector<kavori::testing::VectorBodyEntry>> vectors;
};

void write_segment(const std::filesystem::path& dir, const std::string& schema_json,
                   const SegmentPlan& plan) {
  namespace t = kavori::testing;
  t::IndexWriterOptions options;
  options.store.docs_per_block = plan.docs_per_block;
  if (plan.dictionary) {
    auto dict = t::train_dictionary(plan.records, 4096);
    if (!dict.empty()) options.store.dictionary = std::move(dict);
  }
  if (plan.term_dictionary) options.terms.dictionary = t::BlockDictionary::Trained;
  // The writer indexes decodable records only; the others stand in as empty documents for
  // the postings and are stored as they are.
  t::SegmentSpec spec{plan.id, plan.records};
  bool stand_ins = false;
  for (std::string& record : spec.documents) {
    if (!kavori::json::from_json_str<Document>(record)) {
      record = R"({"field_values": []})";
      stand_ins = true;
    }
  }
  auto bytes = t::build_segment(schema_json, spec, options);
  if (!bytes) fail(bytes.error());
  if (stand_ins) bytes->store = t::write_store(plan.records, options.store);
  if (plan.num_docs) {
    auto meta = kavori::SegmentMeta::deserialize(bytes->meta);
    if (!meta) fail("meta: " + meta.error().message);
    std::vector<std::pair<std::uint32_t, FieldStats>> stats(meta->field_stats.begin(),
                                                            meta->field_stats.end());
    bytes->meta = t::write_meta(plan.id, static_cast<std::uint32_t>(*plan.num_docs), stats);
  }
  const auto files = kavori::SegmentFiles::make(plan.id);
  t::write_bytes_to_file(dir / files.terms_path, bytes->terms);
  t::write_bytes_to_file(dir / files.postings_path, bytes->postings);
  t::write_bytes_to_file(dir / files.store_path, bytes->store);
  t::write_bytes_to_file(dir / files.meta_path, bytes->meta);
  if (plan.vectors) {
    t::write_bytes_to_file(dir / files.vectors_path, t::vectors_file_bytes(*plan.vectors));
  }
}

SegmentPlan plan_segment(const JsonValue& desc, std::size_t position) {
  if (desc.kind() != JsonValue::Kind::Object) fail("a segment must be an object");
  SegmentPlan plan;
  if (const JsonValue* id = member(desc, "id")) {
    if (id->kind() != JsonValue::Kind::String) fail("a segment id must be a string");
    plan.listed_id = std::get<std::string>(id->value);
    const auto parsed = kavori::parse_segment_id(plan.listed_id);
    if (!parsed) fail("invalid segment id: " + plan.listed_id);
    plan.id = *parsed;
  } else {
    plan.id = static_cast<SegmentId>(position + 1);
    plan.listed_id = kavori::segment_id_hex(plan.id);
  }
  if (const JsonValue* docs = member(desc, "docs")) {
    if (docs->kind() != JsonValue::Kind::Array) fail("\"docs\" must be a list");
    for (const JsonValue& doc : std::get<JsonValue::Array>(docs->value)) {
      plan.records.push_back(text_of(doc));
    }
  }
  plan.num_docs = uint_member(desc, "num_docs");
  if (auto n = uint_member(desc, "docs_per_block"))
    plan.docs_per_block = static_cast<std::uint32_t>(*n);
  plan.dictionary = bool_member(desc, "dictionary").value_or(false);
  plan.term_dictionary = bool_member(desc, "term_dictionary").value_or(false);
  if (const JsonValue* vectors = member(desc, "vectors")) {
    if (vectors->kind() != JsonValue::Kind::Array) fail("\"vectors\" must be a list");
    plan.vectors.emplace();
    for (const JsonValue& entry : std::get<JsonValue::Array>(vectors->value)) {
      if (entry.kind() != JsonValue::Kind::Object) fail("a vectors entry must be an object");
      const JsonValue* body = member(entry, "body");
      plan.vectors->push_back(
          {static_cast<std::uint32_t>(uint_member(entry, "field_id").value_or(0)),
           static_cast<std::uint8_t>(uint_member(entry, "index_type").value_or(0)),
           body != nullptr ? text_of(*body) : std::string()});
    }
  }
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kavori-write-index <index-dir> <description.json>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string text = read_file(argv[2]);
  auto description = kavori::json::from_json_str<JsonValue>(text);
  if (!description) fail("description: " + description.error().message);
  if (description->kind() != JsonValue::Kind::Object) fail("the description must be an object");

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) fail("cannot create " + dir.string() + ": " + ec.message());

  if (const JsonValue* schema = member(*description, "schema")) {
    write_text(dir / "schema.json", text_of(*schema));
  }
  const JsonValue* segments = member(*description, "segments");
  if (segments == nullptr) return 0;
  if (segments->kind() != JsonValue::Kind::Array) fail("\"segments\" must be a list");

  const std::string schema_json = read_file(dir / "schema.json");

  std::vector<JsonValue> listed;
  const auto& list = std::get<JsonValue::Array>(segments->value);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const SegmentPlan plan = plan_segment(list[i], i);
    write_segment(dir, schema_json, plan);
    listed.push_back(JsonValue{plan.listed_id});
  }
  if (bool_member(*description, "segment_list").value_or(true)) {
    std::string out;
    append_json(out, JsonValue{JsonValue::Array(std::move(listed))});
    write_text(dir / "segments.json", out);
  }
  return 0;
}

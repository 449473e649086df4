/*
 * Serializes vector index records and vector-file structures into bytes for tests. The JSON side
 * uses a small builder class, Json, whose chained calls append tokens to one string and place
 * commas by tracking whether a container or key has just been opened. The record writers nest
 * these calls into objects and arrays, and the public to_json overloads return the finished text.
 * The binary side appends little-endian fields through ByteBuilder in a fixed order, switching
 * layout on format_version, and write_file_bytes puts any such buffer on disk.
 */
#include "support/vectors_writer.h"

#include <cmath>
#include <cstdio>
#include <fstream>

#include "support/byte_builder.h"

namespace kavori::testing {
namespace {

constexpr std::uint32_t CODEBOOK_MAGIC = 0x5343424B;
constexpr std::uint32_t CENTROIDS_MAGIC = 0x48435643;
// Size of one directory entry as raw_vectors_file_bytes writes it: 4 (field_id) + 1 (index_type) +
// 8 (offset) + 8 (length) = 21 bytes.
constexpr std::uint64_t ENTRY_LEN = 21;

// Appends each value as a 4-byte little-endian float with no length prefix, so the count appears
// only in header fields written separately.
void floats(ByteBuilder& b, const std::vector<float>& values) {
  for (float v : values) b.f32_le(v);
}

// Minimal JSON text building for the index records.
class Json {
 public:
  // Appends text without touching the comma state, so the caller supplies any separator it needs.
  Json& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  Json& key(std::string_view k) {
    comma();
    out_ += '"';
    out_ += k;
    out_ += "\":";
    fresh_ = true;
    return *this;
  }
  Json& open(char c) {
    comma();
    out_ += c;
    fresh_ = true;
    return *this;
  }
  Json& close(char c) {
    out_ += c;
    fresh_ = false;
    return *this;
  }
  Json& num(std::uint64_t v) {
    comma();
    out_ += std::to_string(v);
    return *this;
  }
  Json& inum(std::int64_t v) {
    comma();
    out_ += std::to_string(v);
    return *this;
  }
  Json& boolean(bool v) {
    comma();
    out_ += v ? "true" : "false";
    return *this;
  }
  Json& null() {
    comma();
    out_ += "null";
    return *this;
  }
  // printf-style formatting takes a float as double, hence the widening; %.9g keeps nine
  // significant digits, so 0.1f prints as 0.100000001.
  Json& f32(float v) {
    comma();
    if (std::isnan(v)) {
      out_ += "0";
    } else if (std::isinf(v)) {
      out_ += v > 0 ? "1e39" : "-1e39";
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
      out_ += buf;
    }
    return *this;
  }
  // Brackets the elements and lets each callback emit one element while comma() places the
  // separators, so an empty vector gives [].
  template <class T, class F>
  Json& list(const std::vector<T>& values, F each) {
    open('[');
    for (const auto& v : values) each(*this, v);
    return close(']');
  }
  Json& floats(const std::vector<float>& values) {
    return list(values, [](Json& j, float v) { j.f32(v); });
  }
  // An absent optional writes null; a present one becomes an array with one float array per
  // vector.
  Json& raw_vectors(const std::optional<RawVectors>& raw) {
    if (!raw) return null();
    return list(*raw, [](Json& j, const std::vector<float>& v) { j.floats(v); });
  }
  std::string take() { return std::move(out_); }

 private:
  // Puts a comma before every key or value except the first in a container: open and key set
  // fresh_ so the next item goes bare, and close clears it so a sibling after a closed container
  // gets one. The empty-output check keeps the very first token bare.
  void comma() {
    if (!fresh_ && !out_.empty()) out_ += ',';
    fresh_ = false;
  }
  std::string out_;
  bool fresh_ = true;
};

// Signs go through inum so that -1 keeps its sign; the permutation and the config numbers use the
// unsigned num.
void write_codebook(Json& j, const RaBitQCodebook& cb) {
  j.open('{');
  j.key("config").open('{');
  j.key("dim").num(cb.config.dim).key("query_bits").num(cb.config.query_bits);
  j.key("seed").num(cb.config.seed).close('}');
  j.key("random_signs").list(cb.random_signs, [](Json& k, std::int8_t v) { k.inum(v); });
  j.key("random_perm").list(cb.random_perm, [](Json& k, std::uint32_t v) { k.num(v); });
  j.key("version").num(cb.version).close('}');
}

void write_code(Json& j, const QuantizedVector& v) {
  j.open('{');
  j.key("bits").list(v.bits, [](Json& k, std::uint8_t b) { k.num(b); });
  j.key("dist_to_centroid").f32(v.dist_to_centroid).key("self_dot").f32(v.self_dot);
  j.key("popcount").num(v.popcount).close('}');
}

void write_code(Json& j, const PQVector& v) {
  j.open('{');
  j.key("codes").list(v.codes, [](Json& k, std::uint8_t b) { k.num(b); });
  j.key("norm").f32(v.norm).close('}');
}

template <class Config>
void write_ivf_config(Json& j, const Config& c) {
  j.open('{');
  j.key("dim").num(c.dim).key("default_nprobe").num(c.default_nprobe);
  j.key("store_raw").boolean(c.store_raw).key("rerank_factor").num(c.rerank_factor).close('}');
}

// Serves both IVF record types; the generic lambda calls write_code, whose overload is picked by
// the element type of codes. Cluster ids become decimal-string object keys, since JSON keys are
// strings, in the map's iteration order, and the map sits under clusters.clusters with
// total_vectors beside it.
template <class Index>
std::string write_ivf(const Index& index) {
  Json j;
  j.open('{');
  j.key("config");
  write_ivf_config(j, index.config);
  j.key("centroids_version").num(index.centroids_version);
  j.key("codebook_version").num(index.codebook_version);
  j.key("clusters").open('{').key("clusters").open('{');
  for (const auto& [id, data] : index.clusters.clusters) {
    j.key(std::to_string(id)).open('{');
    j.key("doc_ids").list(data.doc_ids, [](Json& k, std::uint32_t d) { k.num(d); });
    j.key("codes").list(data.codes, [](Json& k, const auto& c) { write_code(k, c); });
    j.key("raw_vectors").raw_vectors(data.raw_vectors).close('}');
  }
  // The first close ends the per-id map, total_vectors is added inside the outer clusters object,
  // and that object then closes; the next close ends the record.
  j.close('}').key("total_vectors").num(index.clusters.total_vectors).close('}');
  j.close('}');
  return j.take();
}

}  // namespace

std::string to_json(const RaBitQIndex& index) {
  Json j;
  j.open('{').key("codebook");
  write_codebook(j, index.codebook);
  j.key("centroid").floats(index.centroid);
  j.key("vectors").list(index.vectors, [](Json& k, const QuantizedVector& v) { write_code(k, v); });
  // The raw_vectors key is left out when absent here, whereas IVF clusters write it as null.
  if (index.raw_vectors) j.key("raw_vectors").raw_vectors(index.raw_vectors);
  j.close('}');
  return j.take();
}

std::string to_json(const IVFRaBitQIndex& index) { return write_ivf(index); }
std::string to_json(const IVFPQIndex& index) { return write_ivf(index); }

// Writes n, every entry's fields and the tail as given, with no check that n, the offsets or the
// lengths agree with the bytes that follow.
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

std::vector<std::uint8_t> vectors_file_bytes(std::span<const VectorBodyEntry> entries) {
  std::vector<RawVectorEntry> raw;
  std::vector<std::uint8_t> bodies;
  // Bodies start right after the 4-byte count and the directory: with two entries of 10 and 5
  // bytes, the first offset is 4 + 2 * 21 = 46 and the second is 56.
  std::uint64_t offset = 4 + ENTRY_LEN * entries.size();
  for (const auto& e : entries) {
    raw.push_back({e.field_id, e.index_type, offset, e.body.size()});
    bodies.insert(bodies.end(), e.body.begin(), e.body.end());
    offset += e.body.size();
  }
  // Here the count always equals the number of entries, unlike direct callers of
  // raw_vectors_file_bytes, who may pass any n.
  return raw_vectors_file_bytes(static_cast<std::uint32_t>(entries.size()), raw, bodies);
}

std::vector<std::uint8_t> pq_codebook_bytes(const PQCodebookContent& s) {
  ByteBuilder b;
  b.u32_le(CODEBOOK_MAGIC).u32_le(s.format_version).u64_le(s.codebook_version);
  b.u32_le(s.dim).u32_le(s.num_subspaces);
  // Layout 1 writes num_centroids, the first flag and second_float straight after num_subspaces.
  // Layout 2 adds subspace_dim, first_float, second_flag, header_count and a presence byte for the
  // rotation floats.
  if (s.format_version < 2) {
    b.u32_le(s.num_centroids).u8(s.first_flag ? 1 : 0).f32_le(s.second_float);
  } else {
    b.u32_le(s.subspace_dim).u32_le(s.num_centroids).u8(s.first_flag ? 1 : 0);
    b.f32_le(s.first_float).f32_le(s.second_float).u8(s.second_flag ? 1 : 0);
    b.u32_le(s.header_count).u8(s.rotation ? 1 : 0);
    if (s.rotation) floats(b, *s.rotation);
  }
  floats(b, s.centroids);
  // In both layouts a presence byte for norms comes before the optional norm floats.
  b.u8(s.norms ? 1 : 0);
  if (s.norms) floats(b, *s.norms);
  return b.take();
}

std::vector<std::uint8_t> coarse_centroids_bytes(const CoarseCentroidsContent& s) {
  ByteBuilder b;
  b.u32_le(CENTROIDS_MAGIC).u32_le(s.format_version).u64_le(s.centroids_version);
  b.u32_le(s.num_clusters).u32_le(s.dim);
  // Layout 1 goes straight from dim to the centroid floats; layout 2 adds a presence byte, and
  // writes the three extra fields only when that byte is set.
  if (s.format_version >= 2) {
    b.u8(s.has_extra ? 1 : 0);
    if (s.has_extra) b.u32_le(s.extra_count).u8(s.extra_flag ? 1 : 0).f32_le(s.extra_value);
  }
  floats(b, s.centroids);
  return b.take();
}

void write_file_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// All values are fixed, so serialized output is identical on every call; the four signs, the
// four-entry permutation and the centroid all match dimension 4.
RaBitQIndex sample_rabitq_index(bool with_raw) {
  RaBitQIndex index;
  index.codebook.config = {4, 4, 9};
  index.codebook.random_signs = {1, -1, 1, -1};
  index.codebook.random_perm = {3, 2, 1, 0};
  index.codebook.version = 5;
  index.centroid = {0.5f, -1.0f, 0.25f, 2.0f};
  index.vectors = {{{0x0f}, 1.5f, 0.5f, 4}, {{0xf0}, 0.0f, 1.0f, 4}};
  if (with_raw) index.raw_vectors = RawVectors{{1, 2, 3, 4}, {-1, -2, -3, -4}};
  return index;
}

}  // namespace kavori::testing

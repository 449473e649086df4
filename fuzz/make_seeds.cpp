// kavori-fuzz-seeds OUT: writes the seed corpus of every harness, OUT/<harness>/<seed>, from
// the test writer, so that no binary fixture is kept in the repository.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "segment_fixture.h"
#include "support/meta_writer.h"
#include "support/postings_writer.h"
#include "support/sstable_writer.h"
#include "support/store_files.h"
#include "support/store_writer.h"
#include "support/vectors_writer.h"

namespace {

namespace fs = std::filesystem;
namespace t = kavori::testing;
using ByteVec = std::vector<std::uint8_t>;
using kavori::fuzz::join_parts;

// Each char becomes one byte, with no terminator added; an empty view gives an empty vector.
ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// Writes each value as four bytes, lowest first, the order u32_values reads back in the harnesses:
// 0xFFFFFFFE becomes FE FF FF FF.
ByteVec u32_bytes(std::initializer_list<std::uint32_t> values) {
  ByteVec out;
  for (std::uint32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

// Writes seeds as root/harness/seed-N, where N counts up from 0 separately for each harness.
class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}
  // Any harness whose name starts with "json_", other than json_records_fuzz itself, also passes
  // its seed to json_records_fuzz first. Excluding that name stops the call from recursing
  // forever.
  void add(const std::string& harness, const ByteVec& bytes) {
    // The harness of all JSON records starts from every record's seeds.
    if (harness.starts_with("json_") && harness != "json_records_fuzz") {
      add("json_records_fuzz", bytes);
    }
    const fs::path dir = root_ / harness;
    fs::create_directories(dir);
    // operator[] inserts 0 for a new harness, and the post-increment makes its first file seed-0.
    const int n = counts_[harness]++;
    t::write_bytes_to_file(dir / ("seed-" + std::to_string(n)), bytes);
  }
  void add(const std::string& harness, std::string_view text) { add(harness, bytes_of(text)); }
  // The copies sent to json_records_fuzz are counted here too, so each JSON seed counts twice in
  // the printed total.
  [[nodiscard]] std::size_t total() const {
    std::size_t n = 0;
    for (const auto& [name, count] : counts_) n += static_cast<std::size_t>(count);
    return n;
  }

 private:
  fs::path root_;
  std::map<std::string, int> counts_;
};

// ---- Records ------------------------------------------------------------------------------

kavori::IVFRaBitQIndex ivf_rabitq_index() {
  kavori::IVFRaBitQIndex index;
  index.config = {4, 8, true, 2};
  index.centroids_version = 11;
  index.codebook_version = 12;
  // Clusters 3 and 0 list two entries and one entry, so total_vectors is 3.
  index.clusters.clusters[3] = {{7, 9}, {{{1}, 0.5f, 0.25f, 1}, {{2}, 0.75f, 0.5f, 1}}, {}};
  index.clusters.clusters[0] = {{1}, {{{3}, 0.5f, 0.25f, 2}}, kavori::RawVectors{{1, 2, 3, 4}}};
  index.clusters.total_vectors = 3;
  return index;
}

kavori::IVFPQIndex ivfpq_index() {
  kavori::IVFPQIndex index;
  index.config = {4, 8, true, 2};
  index.centroids_version = 21;
  index.codebook_version = 22;
  // Cluster 0 lists one entry and cluster 5 lists two, so total_vectors is 3 here as well.
  index.clusters.clusters[0] = {{1}, {{{1, 2}, 0.5f}}, kavori::RawVectors{{1, 2, 3, 4}}};
  index.clusters.clusters[5] = {{2, 4}, {{{0, 1}, 0.25f}, {{1, 0}, 1.0f}}, {}};
  index.clusters.total_vectors = 3;
  return index;
}

// The numbers agree with each other: dim 4 is 2 subspaces of 2 dims, and the 8 centroid floats are
// 2 subspaces × 2 centroids × 2 dims. A 16-float (4×4) rotation is written only from format 2 on.
t::PQCodebookContent pq_codebook(std::uint32_t format) {
  t::PQCodebookContent s;
  s.format_version = format;
  s.codebook_version = 22;
  s.dim = 4;
  s.num_subspaces = 2;
  s.subspace_dim = 2;
  s.num_centroids = 2;
  s.first_flag = true;
  s.first_float = 1.5f;
  s.second_float = -2.25f;
  s.second_flag = true;
  s.header_count = 3;
  if (format >= 2) s.rotation = std::vector<float>(16, 0.25f);
  s.centroids = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f};
  s.norms = std::vector<float>{1, 2, 3, 4};
  return s;
}

// The 8 centroid floats are 2 clusters × dim 4. The extra section is written only when `extra` is
// set, and vector_seeds sets it for format 2 only.
t::CoarseCentroidsContent coarse_centroids(std::uint32_t format, bool extra) {
  t::CoarseCentroidsContent s;
  s.format_version = format;
  s.centroids_version = 21;
  s.num_clusters = 2;
  s.dim = 4;
  s.has_extra = extra;
  s.extra_count = 5;
  s.extra_flag = true;
  s.extra_value = 0.5f;
  s.centroids = {1, 2, 3, 4, 5, 6, 7, 8};
  return s;
}

// Uses every field_type, with text appearing twice. name_to_field maps each name to its index 0–8
// in "fields", and default_fields 0 and 1 are title and tags.
const char* const FULL_SCHEMA = R"json({"fields":[
  {"name":"title","field_type":"text","indexed":true,"stored":true,"tokenizer":"default","multi":false},
  {"name":"tags","field_type":"text","indexed":true,"stored":false,"tokenizer":"en_stem","multi":true},
  {"name":"n","field_type":"u64","indexed":true,"stored":true},
  {"name":"i","field_type":"i64","indexed":false,"stored":true},
  {"name":"f","field_type":"f64","indexed":false,"stored":true},
  {"name":"b","field_type":"bytes","indexed":false,"stored":true},
  {"name":"sp","field_type":"sparse_vector","indexed":true,"stored":false,
   "sparse_vector_config":{"index_size":"U32","weight_quantization":"UInt8","weight_threshold":0.5}},
  {"name":"emb","field_type":"dense_vector","indexed":true,"stored":false,
   "dense_vector_config":{"dim":4,"index_type":"ivf_ra_bit_q","store_raw":false,
     "coarse_centroids_path":"c.bin","pq_codebook_path":"p.bin","nprobe":8,"mrl_dim":2}},
  {"name":"j","field_type":"json","indexed":false,"stored":true}],
  "name_to_field":{"title":0,"tags":1,"n":2,"i":3,"f":4,"b":5,"sp":6,"emb":7,"j":8},
  "default_fields":[0,1],
  "query_routers":[{"pattern":"^t:(.*)","substitution":"$1","target_field":"title","mode":"exclusive"}]})json";

// Values sit at the edges of their types: the u64 maximum, the i64 minimum, a tiny f64, and 3e38
// close to the f32 maximum. The text has escaped quotes and a non-ASCII character. Field numbers
// follow FULL_SCHEMA's order, and field 1 (tags) is left out.
const char* const FULL_DOCUMENT = R"({"field_values":[
  [0,{"text":"Hello \u00e9 \"world\"\n"}],[2,{"u64":18446744073709551615}],
  [3,{"i64":-9223372036854775808}],[4,{"f64":-1.5e-300}],[5,{"bytes":[0,1,255]}],
  [6,{"sparse_vector":{"indices":[1,7],"values":[0.5,2.0]}}],
  [7,{"dense_vector":[1.0,-2.5,3e38,0]}],
  [8,{"json":{"a":[1,-1,1.5,true,false,null,"s"],"b":{}}}]]})";

void json_seeds(Corpus& c) {
  c.add("json_schema_fuzz", kavori::fuzz::FIXTURE_SCHEMA);
  c.add("json_schema_fuzz", FULL_SCHEMA);
  c.add("json_schema_fuzz", R"({"fields":[],"name_to_field":{}})");
  c.add("json_schema_fuzz", R"([[["v","dense_vector",false,false,null,false,null,[4]]],{"v":0}])");

  for (const auto& d : kavori::fuzz::fixture_documents()) c.add("json_document_fuzz", d);
  c.add("json_document_fuzz", FULL_DOCUMENT);
  c.add("json_document_fuzz", R"([[[0,{"text":"array form"}]]])");

  c.add("json_rabitq_index_fuzz", t::to_json(t::sample_rabitq_index(false)));
  c.add("json_rabitq_index_fuzz", t::to_json(t::sample_rabitq_index(true)));
  c.add("json_ivf_rabitq_index_fuzz", t::to_json(ivf_rabitq_index()));
  c.add("json_ivfpq_index_fuzz", t::to_json(ivfpq_index()));

  // The middle id is not a 32-digit hex string like the other two.
  c.add("json_segment_list_fuzz",
        R"(["0000000000000000000000000000feed", "+0A", "ffffffffffffffffffffffffffffffff"])");
  c.add("json_segment_list_fuzz", "[]");
}

// ---- Binary formats -----------------------------------------------------------------------

void meta_seeds(Corpus& c) {
  // Field 0 appears twice, so the reader is given a repeated field id.
  const std::vector<std::pair<std::uint32_t, kavori::FieldStats>> stats = {
      {0, {120, 60}}, {1, {900, 59}}, {0, {1, 1}}};
  c.add("meta_fuzz", t::write_meta(0xfeed, 60, stats));
  c.add("meta_fuzz", t::write_meta(1, 0, {}, false));
  c.add("meta_fuzz", kavori::fuzz::fixture_files().meta);
}

// Docs run first, first+step, and so on, with term frequencies cycling 1..5. For example, (20, 3,
// 5) gives docs 5, 8, …, 62.
std::vector<t::Posting> postings_of(std::uint32_t n, std::uint32_t step, std::uint32_t first) {
  std::vector<t::Posting> out;
  for (std::uint32_t i = 0; i < n; ++i) out.emplace_back(first + i * step, 1 + i % 5);
  return out;
}

void postings_seeds(Corpus& c) {
  // postings_fuzz calls advance() after seeking to an odd target, so 3 and 41 exercise that path
  // and 40 and 300 do not.
  const ByteVec targets = u32_bytes({3, 40, 41, 300, 0xFFFFFFFE});
  c.add("postings_fuzz", t::serialize_postings(postings_of(1, 1, 0)));
  c.add("postings_fuzz", t::serialize_postings(postings_of(20, 3, 5), 4));
  c.add("postings_fuzz", join_parts({t::serialize_postings(postings_of(300, 2, 1)), targets}));
  c.add("postings_fuzz", join_parts({t::serialize_postings(postings_of(64, 1000, 7), 8), targets}));
  c.add("postings_fuzz", t::serialize_postings({}));
}

// Every third entry is inline and the rest are external at offset 100*i. Keys alternate between
// field 0 and field 1. Sorting by key bytes makes the table's keys ascend, so they no longer
// follow i.
std::vector<t::TermEntry> term_entries(std::size_t n) {
  std::vector<t::TermEntry> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string term = "term" + std::to_string(1000 + i);
    const auto info = i % 3 == 0
                          ? kavori::TermInfo::make_inline(2, std::vector<std::uint8_t>{3, 1, 4, 2})
                          : kavori::TermInfo::make_external(7, 100 * i, 50);
    out.push_back({t::term_key(static_cast<std::uint32_t>(i % 2), term), info});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

void sstable_seeds(Corpus& c) {
  const auto entries = term_entries(40);
  // term1000 is i=0, an even index, so it is under field 0. term1011 is i=11, odd, so it is under
  // field 1. Both keys are in the table, while "absent" is not.
  const ByteVec k1 = t::term_key(0, "term1000");
  const ByteVec k2 = t::term_key(1, "term1011");
  const ByteVec k3 = t::term_key(1, "absent");
  // Each variant is written with the same 40 entries, followed by the three lookup keys as extra
  // parts.
  std::vector<t::SSTableWriterOptions> variants(5);
  variants[0].entries_per_block = 8;
  variants[1].entries_per_block = 4;
  variants[1].bloom = true;
  variants[2].entries_per_block = 8;
  variants[2].dictionary = t::BlockDictionary::Raw;
  variants[3].entries_per_block = 16;
  variants[3].sparse_every = 0;
  variants[3].opaque_u64 = 9;
  variants[3].opaque_u8 = 1;
  variants[4].dictionary = t::BlockDictionary::Trained;
  variants[4].trained_dictionary_size = 1024;
  for (const auto& o : variants) {
    c.add("sstable_fuzz", join_parts({t::write_sstable(entries, o).bytes, k1, k2, k3}));
  }
  c.add("sstable_fuzz", t::write_sstable({}).bytes);
  c.add("sstable_fuzz", kavori::fuzz::fixture_files().terms);
}

void store_seeds(Corpus& c) {
  const auto docs = kavori::fuzz::fixture_documents();
  // With 8 docs per block, 7 is the last doc of block 0 and 8 is the first of block 1. The largest
  // u32 is included as well.
  const ByteVec ids = u32_bytes({0, 7, 8, 59, 60, 0xFFFFFFFF});
  t::StoreWriterOptions plain;
  plain.docs_per_block = 8;
  c.add("store_fuzz", join_parts({t::write_store(docs, plain), ids}));
  t::StoreWriterOptions frames = plain;
  frames.frames_per_block = 3;
  // This seed holds only the first 10 docs and no id part, so the harness receives a single part.
  c.add("store_fuzz",
        t::write_store(std::vector<std::string>(docs.begin(), docs.begin() + 10), frames));
  t::StoreWriterOptions dict = plain;
  dict.dictionary = t::train_dictionary(docs, 1024);
  // If training returns nothing, the first two documents' raw text is used instead, so the seed
  // still carries a dictionary.
  if (dict.dictionary->empty()) {
    const std::string raw = docs[0] + docs[1];
    dict.dictionary = ByteVec(raw.begin(), raw.end());
  }
  c.add("store_fuzz", join_parts({t::write_store(docs, dict), ids}));
  c.add("store_fuzz", t::write_store({}));
}

void decompress_seeds(Corpus& c) {
  const auto docs = kavori::fuzz::fixture_documents();
  std::string text;
  for (const auto& d : docs) text += d;
  const ByteVec content = bytes_of(text);
  const ByteVec dict = bytes_of(docs[0] + docs[5] + docs[9]);
  c.add("decompress_fuzz", t::zstd_frame(content));
  c.add("decompress_fuzz", t::zstd_frame(bytes_of("short"), nullptr, 1));
  // Two frames placed back to back form a single input.
  ByteVec two = t::zstd_frame(bytes_of(docs[0]));
  const ByteVec second = t::zstd_frame(bytes_of(docs[1]));
  two.insert(two.end(), second.begin(), second.end());
  c.add("decompress_fuzz", two);
  // The dictionary goes after the separator, matching decompress_fuzz's input: the compressed
  // bytes first, then the dictionary.
  c.add("decompress_fuzz", join_parts({t::zstd_frame(content, &dict), dict}));
  const auto trained = t::train_dictionary(docs, 1024);
  // A trained-dictionary seed is added only when training produced some bytes.
  if (!trained.empty()) {
    c.add("decompress_fuzz", join_parts({t::zstd_frame(content, &trained), trained}));
  }
}

void vector_seeds(Corpus& c) {
  // Each format gets one codebook and one centroid file. The extra section appears only in format
  // 2.
  for (std::uint32_t format : {1u, 2u}) {
    c.add("vector_files_fuzz", t::pq_codebook_bytes(pq_codebook(format)));
    c.add("vector_files_fuzz", t::coarse_centroids_bytes(coarse_centroids(format, format == 2)));
  }

  const ByteVec codebook = t::pq_codebook_bytes(pq_codebook(2));
  const ByteVec centroids = t::coarse_centroids_bytes(coarse_centroids(2, true));
  const std::vector<t::VectorBodyEntry> all = {
      {0, 0, t::to_json(t::sample_rabitq_index(true))},
      {1, 1, t::to_json(ivf_rabitq_index())},
      {1, 2, t::to_json(ivfpq_index())},
      {0, 9, t::to_json(ivf_rabitq_index())},
      {2, 0, t::to_json(t::sample_rabitq_index(false))},
  };
  // The vectors file comes first, then the codebook and centroid files as separate parts.
  c.add("vectors_loader_fuzz", join_parts({t::vectors_file_bytes(all), codebook, centroids}));
  const std::vector<t::VectorBodyEntry> pq = {{1, 2, t::to_json(ivfpq_index())}};
  c.add("vectors_loader_fuzz", join_parts({t::vectors_file_bytes(pq), codebook, centroids}));
  const std::vector<t::RawVectorEntry> raw = {{0, 0, 4 + 21, 2}, {1, 1, 0, 0}};
  c.add("vectors_loader_fuzz", t::raw_vectors_file_bytes(2, raw, bytes_of("{}")));
}

void segment_seeds(Corpus& c) {
  const auto f = kavori::fuzz::fixture_files();
  const ByteVec words = bytes_of("common alpha Rare beta title omega");
  // The parts go in order meta, terms, postings, store, vectors, then query words in mixed case.
  c.add("segment_fuzz", join_parts({f.meta, f.terms, f.postings, f.store, f.vectors, words}));
  c.add("segment_fuzz", join_parts({f.meta, f.terms, f.postings, f.store, f.vectors}));
  // One file at a time, the rest as written.
  c.add("segment_fuzz", f.meta);
  c.add("segment_fuzz", join_parts({f.meta, f.terms}));
  c.add("segment_fuzz", join_parts({f.meta, f.terms, f.postings}));
  c.add("segment_fuzz", join_parts({f.meta, f.terms, f.postings, f.store}));
}

}  // namespace

// Seeds are written in a fixed order, so seed numbers are the same on every run. Harness
// directories are created as needed under OUT_DIR.
int main(int argc, char** argv) {
  // Any argument count other than one output directory prints the usage and exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  Corpus corpus(argv[1]);
  json_seeds(corpus);
  meta_seeds(corpus);
  postings_seeds(corpus);
  sstable_seeds(corpus);
  store_seeds(corpus);
  decompress_seeds(corpus);
  vector_seeds(corpus);
  segment_seeds(corpus);
  std::printf("%zu seeds written to %s\n", corpus.total(), argv[1]);
  return 0;
}

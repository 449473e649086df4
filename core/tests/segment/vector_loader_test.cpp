// Loading a segment's dense-vector indexes: which failures are silent, which end the open,
// and where the codebooks and centroids come from.

#include "segment/vector_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "directories/file_access.h"
#include "directories/file_access_hooks.h"
#include "structures/vector/quantization/rabitq.h"
#include "support/byte_builder.h"
#include "support/test_util.h"
#include "support/vectors_writer.h"

namespace kavori {

namespace {
// An endless device: read to its end, it would never stop.
#ifdef _WIN32
constexpr const char* ZERO_DEVICE = "NUL";
#else
constexpr const char* ZERO_DEVICE = "/dev/zero";
#endif
}  // namespace
namespace {

using testing::CoarseCentroidsContent;
using testing::PQCodebookContent;
using testing::RawVectorEntry;
using testing::VectorBodyEntry;

constexpr const char* VECTORS = "seg.vectors";

IVFRaBitQIndex ivf_rabitq_index(std::uint64_t dim) {
  IVFRaBitQIndex index;
  index.config = {dim, 8, false, 2};
  index.centroids_version = 11;
  index.codebook_version = 12;
  index.clusters.clusters[3] = {{7, 9}, {{{1}, 0.5f, 0.25f, 1}, {{2}, 0.75f, 0.5f, 1}}, {}};
  index.clusters.total_vectors = 2;
  return index;
}

IVFPQIndex ivfpq_index() {
  IVFPQIndex index;
  index.config = {4, 8, true, 2};
  index.centroids_version = 21;
  index.codebook_version = 22;
  index.clusters.clusters[0] = {{1}, {{{1, 2}, 0.5f}}, RawVectors{{1, 2, 3, 4}}};
  index.clusters.total_vectors = 1;
  return index;
}

DenseVectorConfig dense(std::optional<std::string> centroids = std::nullopt,
                        std::optional<std::string> codebook = std::nullopt) {
  DenseVectorConfig c;
  c.dim = 4;
  c.coarse_centroids_path = std::move(centroids);
  c.pq_codebook_path = std::move(codebook);
  return c;
}

FieldEntry field(std::string name, std::optional<DenseVectorConfig> cfg) {
  FieldEntry f;
  f.name = std::move(name);
  f.field_type = cfg ? FieldType::DenseVector : FieldType::Text;
  f.dense_vector_config = std::move(cfg);
  return f;
}

Schema schema_of(std::vector<FieldEntry> fields) {
  Schema s;
  s.fields = std::move(fields);
  return s;
}

std::vector<std::uint8_t> codebook_file(std::uint64_t version) {
  PQCodebookContent s;
  s.codebook_version = version;
  s.dim = 4;
  s.num_subspaces = 2;
  s.subspace_dim = 2;
  s.num_centroids = 1;
  s.centroids = {1, 2, 3, 4};
  return testing::pq_codebook_bytes(s);
}

std::vector<std::uint8_t> centroids_file(std::uint64_t version) {
  CoarseCentroidsContent s;
  s.centroids_version = version;
  s.num_clusters = 1;
  s.dim = 2;
  s.centroids = {0.5f, 1.5f};
  return testing::coarse_centroids_bytes(s);
}

class VectorLoaderTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.str() + "/" + name; }
  void write(const std::string& name, std::span<const std::uint8_t> bytes) const {
    testing::write_file_bytes(path(name), bytes);
  }
  // A FIFO that no one writes: opening it for reading the ordinary way would block.
  // Windows has no FIFO a path names the same way; a directory is refused alike there.
  std::string fifo(const std::string& name) const {
    const std::string p = path(name);
#ifdef _WIN32
    EXPECT_TRUE(std::filesystem::create_directory(p)) << p;
#else
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
#endif
    return p;
  }
  void write_vectors(std::vector<VectorBodyEntry> entries) const {
    write(VECTORS, testing::vectors_file_bytes(entries));
  }
  [[nodiscard]] Result<LoadedVectorIndexes> load(const Schema& schema) const {
    return load_vector_indexes(FsDirectory(dir_.str()), VECTORS, schema);
  }

  testing::TempDir dir_;
};

TEST_F(VectorLoaderTest, NoDenseFieldNeverTouchesTheFile) {
  const auto schema = schema_of({field("title", std::nullopt)});
  // Missing, then a corrupt file whose directory runs past its end: neither is looked at.
  auto missing = load(schema);
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->vector_indexes.empty());
  write(VECTORS, testing::raw_vectors_file_bytes(2, std::vector<RawVectorEntry>{{0, 0, 0, 4}}, {}));
  auto corrupt = load(schema);
  ASSERT_OK(corrupt);
  EXPECT_TRUE(corrupt->vector_indexes.empty());
  EXPECT_FALSE(corrupt->coarse_centroids);
}

TEST_F(VectorLoaderTest, MissingOrShortFilesGiveNoIndexes) {
  const auto schema = schema_of({field("v", dense())});
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"empty file", std::vector<std::uint8_t>{}},
      {"three bytes", std::vector<std::uint8_t>{1, 0, 0}},
      {"count zero", testing::ByteBuilder().u32_le(0).fill(30, 0xff).take()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path(VECTORS));
    if (c.bytes) write(VECTORS, *c.bytes);
    auto r = load(schema);
    ASSERT_OK(r);
    EXPECT_TRUE(r->vector_indexes.empty());
    EXPECT_FALSE(r->coarse_centroids);
  }
}

TEST_F(VectorLoaderTest, UnreadableAnnouncedBytesFailTheOpen) {
  const auto schema = schema_of({field("v", dense())});
  const std::string body = testing::to_json(testing::sample_rabitq_index());
  const std::vector<std::uint8_t> body_bytes(body.begin(), body.end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"count 2, one entry",
       testing::raw_vectors_file_bytes(2, std::vector<RawVectorEntry>{{0, 0, 25, 0}}, {}),
       "IO error: Range 4..46 out of bounds (file size: 25)"},
      {"body past the end",
       testing::raw_vectors_file_bytes(1, std::vector<RawVectorEntry>{{0, 0, 25, body.size() + 1}},
                                       body_bytes),
       "IO error: Range 25.." + std::to_string(26 + body.size()) +
           " out of bounds (file size: " + std::to_string(25 + body.size()) + ")"},
      {"offset + length wraps past 2^64",
       testing::raw_vectors_file_bytes(
           1, std::vector<RawVectorEntry>{{0, 0, 20, ~std::uint64_t{0}}}, body_bytes),
       "IO error: Range 20..19 is reversed"},
      // A good entry first does not save the segment from a bad one later.
      {"second body past the end",
       testing::raw_vectors_file_bytes(
           2, std::vector<RawVectorEntry>{{0, 0, 46, body.size()}, {0, 0, 46, 1000}}, body_bytes),
       "IO error: Range 46..1046 out of bounds (file size: " + std::to_string(46 + body.size()) +
           ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(VECTORS, c.bytes);
    auto r = load(schema);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), Error::Kind::Io);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(VectorLoaderTest, TypeByteDecidesTheDecoding) {
  const auto schema = schema_of({field("a", dense()), field("b", dense()), field("c", dense()),
                                 field("d", dense()), field("e", dense())});
  const auto flat = testing::sample_rabitq_index();
  const auto ivf = ivf_rabitq_index(6);
  write_vectors({
      {0, 0, "{not json"},             // skipped
      {1, 7, testing::to_json(flat)},  // unknown type, flat body: RaBitQ
      {2, 7, testing::to_json(ivf)},   // unknown type, inverted-file body: IVFRaBitQ
      {3, 9, "[1, 2, 3]"},             // unknown type, neither: skipped
      {4, 1, testing::to_json(flat)},  // a flat body under type 1: skipped
      {0, 2, testing::to_json(flat)},  // not an IVF-PQ body: skipped
  });
  auto r = load(schema);
  ASSERT_OK(r);
  const auto& m = r->vector_indexes;
  EXPECT_EQ(m.size(), 2u);
  ASSERT_TRUE(m.contains(1));
  ASSERT_EQ(m.at(1).kind(), VectorIndex::Kind::RaBitQ);
  EXPECT_EQ(*std::get<VectorIndex::RaBitQ>(m.at(1).value).index, flat);
  ASSERT_TRUE(m.contains(2));
  ASSERT_EQ(m.at(2).kind(), VectorIndex::Kind::IVFRaBitQ);
  EXPECT_EQ(*std::get<VectorIndex::IVFRaBitQ>(m.at(2).value).index, ivf);
}

TEST_F(VectorLoaderTest, IvfRaBitQGetsARebuiltCodebook) {
  // No centroids path: the index still loads, with a codebook of the index's dim, query
  // bits 4 and seed 42 (not the field's dim 4, not the flat index's settings).
  const auto schema = schema_of({field("v", dense())});
  write_vectors({{0, 1, testing::to_json(ivf_rabitq_index(6))}});
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  auto r = load(schema);
  ASSERT_OK(r);
  EXPECT_FALSE(r->coarse_centroids);
  ASSERT_TRUE(r->vector_indexes.contains(0));
  const auto& v = std::get<VectorIndex::IVFRaBitQ>(r->vector_indexes.at(0).value);
  ASSERT_TRUE(v.codebook);
  EXPECT_EQ(v.codebook->config, (RaBitQConfig{6, 4, 42}));
  EXPECT_GE(v.codebook->version, before);
  auto expected = make_rabitq_codebook({6, 4, 42});
  ASSERT_OK(expected);
  expected->version = v.codebook->version;
  EXPECT_EQ(*v.codebook, *expected);
}

TEST_F(VectorLoaderTest, IvfRaBitQWithAnOversizedDimIsSkipped) {
  write("cc.bin", centroids_file(3));
  const auto schema = schema_of({field("v", dense(path("cc.bin")))});
  write_vectors({{0, 0, testing::to_json(testing::sample_rabitq_index())},
                 {0, 1, testing::to_json(ivf_rabitq_index(std::uint64_t{1} << 40))}});
  auto r = load(schema);
  ASSERT_OK(r);
  // The flat index of the field stays; the centroids the entry asked for stay loaded.
  ASSERT_TRUE(r->vector_indexes.contains(0));
  EXPECT_EQ(r->vector_indexes.at(0).kind(), VectorIndex::Kind::RaBitQ);
  ASSERT_TRUE(r->coarse_centroids);
  EXPECT_EQ(r->coarse_centroids->centroids_version, 3u);
}

TEST_F(VectorLoaderTest, IvfPqNeedsItsFieldsCodebook) {
  write("cb.bin", codebook_file(77));
  write("cc.bin", centroids_file(5));
  const auto schema = schema_of({
      field("no path", dense(path("cc.bin"))),
      field("missing file", dense(std::nullopt, path("absent.bin"))),
      field("good", dense(std::nullopt, path("cb.bin"))),
      field("text", std::nullopt),
      // Refused at once, never read: a load failure like a missing file.
      field("fifo", dense(std::nullopt, fifo("cb.fifo"))),
      field("zero", dense(std::nullopt, ZERO_DEVICE)),
  });
  const auto pq = testing::to_json(ivfpq_index());
  write_vectors(
      {{0, 2, pq}, {1, 2, pq}, {2, 2, pq}, {3, 2, pq}, {4, 2, pq}, {5, 2, pq}, {9, 2, pq}});
  auto r = load(schema);
  ASSERT_OK(r);
  const auto& m = r->vector_indexes;
  EXPECT_EQ(m.size(), 1u);
  ASSERT_TRUE(m.contains(2));
  const auto& v = std::get<VectorIndex::IVFPQ>(m.at(2).value);
  EXPECT_EQ(*v.index, ivfpq_index());
  EXPECT_EQ(v.codebook->codebook_version, 77u);
  // The skipped first entry still loaded the segment's centroids.
  ASSERT_TRUE(r->coarse_centroids);
  EXPECT_EQ(r->coarse_centroids->centroids_version, 5u);
}

TEST_F(VectorLoaderTest, FirstCentroidsThatLoadAreKept) {
  write("one.bin", centroids_file(1));
  write("two.bin", centroids_file(2));
  const auto ivf = testing::to_json(ivf_rabitq_index(4));
  struct Case {
    const char* name;
    std::string first_path;
    std::uint64_t want_version;
  };
  const Case cases[] = {
      {"first field's file loads", path("one.bin"), 1},
      {"first field's file is missing", path("absent.bin"), 2},
      {"first field's file is damaged", path(VECTORS), 2},
      {"first field's file is a FIFO", fifo("cc.fifo"), 2},
      {"first field's file is an endless device", ZERO_DEVICE, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schema =
        schema_of({field("a", dense(c.first_path)), field("b", dense(path("two.bin"))),
                   field("c", dense(path("one.bin")))});
    // A flat entry never loads centroids; the inverted-file entries of a, b, c try in order.
    write_vectors({{1, 0, testing::to_json(testing::sample_rabitq_index())},
                   {0, 1, ivf},
                   {1, 1, ivf},
                   {2, 1, ivf}});
    auto r = load(schema);
    ASSERT_OK(r);
    ASSERT_TRUE(r->coarse_centroids);
    EXPECT_EQ(r->coarse_centroids->centroids_version, c.want_version);
    EXPECT_EQ(r->vector_indexes.size(), 3u);
  }
}

TEST_F(VectorLoaderTest, FieldIdsOutsideTheSchema) {
  write("cc.bin", centroids_file(1));
  const auto schema = schema_of({field("v", dense(path("cc.bin"), path("cb.bin")))});
  write("cb.bin", codebook_file(1));
  write_vectors({{40, 0, testing::to_json(testing::sample_rabitq_index())},
                 {41, 1, testing::to_json(ivf_rabitq_index(4))},
                 {42, 2, testing::to_json(ivfpq_index())}});
  auto r = load(schema);
  ASSERT_OK(r);
  const auto& m = r->vector_indexes;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(40).kind(), VectorIndex::Kind::RaBitQ);
  EXPECT_EQ(m.at(41).kind(), VectorIndex::Kind::IVFRaBitQ);
  EXPECT_FALSE(m.contains(42));       // no field, so no codebook path
  EXPECT_FALSE(r->coarse_centroids);  // nor a centroids path
}

TEST_F(VectorLoaderTest, LaterEntriesReplaceEarlierOnes) {
  write("cb.bin", codebook_file(1));
  auto cfg = dense(std::nullopt, path("cb.bin"));
  cfg.index_type = VectorIndexType::RaBitQ;  // the configured kind is never consulted
  const auto schema = schema_of({field("v", cfg)});
  write_vectors({{0, 0, testing::to_json(testing::sample_rabitq_index())},
                 {0, 2, testing::to_json(ivfpq_index())},
                 {0, 0, "garbage"}});  // a later undecodable entry removes nothing
  auto r = load(schema);
  ASSERT_OK(r);
  ASSERT_EQ(r->vector_indexes.size(), 1u);
  EXPECT_EQ(r->vector_indexes.at(0).kind(), VectorIndex::Kind::IVFPQ);
}

TEST_F(VectorLoaderTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  testing::TempDir cwd;
  testing::write_file_bytes(cwd.str() + "/cb.bin", codebook_file(1));
  write("cb.bin", codebook_file(2));  // same name in the index directory: not used
  const auto schema = schema_of({field("v", dense(std::nullopt, "cb.bin"))});
  write_vectors({{0, 2, testing::to_json(ivfpq_index())}});
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  auto r = load(schema);
  std::filesystem::current_path(saved);
  ASSERT_OK(r);
  ASSERT_TRUE(r->vector_indexes.contains(0));
  EXPECT_EQ(std::get<VectorIndex::IVFPQ>(r->vector_indexes.at(0).value).codebook->codebook_version,
            1u);
}

// Whole-file reads by path while a WholeReads lives (one at a time, no other file work).
std::map<std::string, int>* g_whole_reads = nullptr;
class WholeReads {
 public:
  WholeReads() {
    g_whole_reads = &reads_;
    file_access::set_observer(
        [](const char* op, const std::string& path, std::uint64_t, std::uint64_t) {
          if (std::string_view(op) == "read_whole") ++(*g_whole_reads)[path];
        });
  }
  ~WholeReads() {
    file_access::set_observer(nullptr);
    g_whole_reads = nullptr;
  }
  WholeReads(const WholeReads&) = delete;
  WholeReads& operator=(const WholeReads&) = delete;
  [[nodiscard]] const std::map<std::string, int>& reads() const { return reads_; }

 private:
  std::map<std::string, int> reads_;
};

// A codebook or centroids file is read once however many entries, of however many segments of
// one open, name it: a file that loads is shared, one that fails stays failed.
TEST_F(VectorLoaderTest, EachCodebookAndCentroidsFileIsReadOnce) {
  write("cb.bin", codebook_file(9));
  write("bad.cc", std::vector<std::uint8_t>{1, 2, 3});
  write("cc.bin", centroids_file(4));
  const auto schema = schema_of({field("a", dense(path("bad.cc"), path("cb.bin"))),
                                 field("b", dense(path("bad.cc"), path("cb.bin"))),
                                 field("c", dense(path("cc.bin")))});
  const auto pq = testing::to_json(ivfpq_index());
  const auto ivf = testing::to_json(ivf_rabitq_index(4));
  write_vectors({{0, 2, pq}, {1, 2, pq}, {0, 2, pq}, {1, 1, ivf}, {2, 1, ivf}, {2, 1, ivf}});
  WholeReads whole;
  VectorFileCache files;
  for (int segment = 0; segment < 3; ++segment) {
    SCOPED_TRACE(segment);
    auto r = load_vector_indexes(FsDirectory(dir_.str()), VECTORS, schema, &files);
    ASSERT_OK(r);
    ASSERT_EQ(r->vector_indexes.size(), 3u);
    EXPECT_EQ(
        std::get<VectorIndex::IVFPQ>(r->vector_indexes.at(0).value).codebook->codebook_version, 9u);
    ASSERT_TRUE(r->coarse_centroids);  // bad.cc failed for a and b; c's file loaded
    EXPECT_EQ(r->coarse_centroids->centroids_version, 4u);
  }
  EXPECT_EQ(whole.reads(), (std::map<std::string, int>{
                               {path("bad.cc"), 1}, {path("cb.bin"), 1}, {path("cc.bin"), 1}}));
}

// A codebook or centroids file over the whole-file limit is refused before it is read, and that
// is a load failure like any other: the entry or the centroids are left out, the segment opens.
TEST_F(VectorLoaderTest, FilesOverTheWholeFileLimitAreLoadFailures) {
  const auto codebook = codebook_file(1);
  const auto centroids = centroids_file(1);
  write("cb.bin", codebook);
  write("cc.bin", centroids);
  const auto schema = schema_of({field("v", dense(path("cc.bin"), path("cb.bin")))});
  write_vectors({{0, 2, testing::to_json(ivfpq_index())}});
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "both over the limit" : "the larger one at the limit");
    file_access::set_whole_file_limit(over ? std::min(codebook.size(), centroids.size()) - 1
                                           : std::max(codebook.size(), centroids.size()));
    auto r = load(schema);
    file_access::set_whole_file_limit(file_access::WHOLE_FILE_LIMIT);
    ASSERT_OK(r);
    EXPECT_EQ(r->vector_indexes.size(), over ? 0u : 1u);
    EXPECT_EQ(static_cast<bool>(r->coarse_centroids), !over);
  }
}

}  // namespace
}  // namespace kavori

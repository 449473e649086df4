// The dense-vector side files: PQ codebooks and coarse centroids.

#include "structures/vector/quantization/pq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "support/byte_builder.h"
#include "support/test_util.h"
#include "support/vectors_writer.h"

// The largest single allocation made while `g_track` is set: shows that a lying header is
// refused before anything is reserved for its arrays.
#include "support/alloc_tracker.h"

namespace kavori {
namespace {

using testing::ByteBuilder;
using testing::CoarseCentroidsContent;
using testing::PQCodebookContent;

// ---------------------------------------------------------------------------------------
// PQ codebook files.

PQCodebookContent full_layout2() {
  // Builds a format-2 codebook with every optional part present; the arrays are sized to agree
  // with the header: rotation is dim*dim = 2*2 = 4 floats, and centroids are
  // num_subspaces*num_centroids*subspace_dim = 2*3*1 = 6 floats.
  PQCodebookContent s;
  s.format_version = 2;
  s.codebook_version = 0x0102030405060708ULL;
  s.dim = 2;
  s.num_subspaces = 2;
  s.subspace_dim = 1;
  s.num_centroids = 3;
  s.first_flag = true;
  s.first_float = 1.5f;
  s.second_float = -2.25f;
  s.second_flag = true;
  s.header_count = 77;
  s.rotation = std::vector<float>{1, 0, 0, 1};
  s.centroids = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f};
  s.norms = std::vector<float>{1, 2, 3, 4, 5, 6};
  return s;
}

// Every header field and array written by the builder must come back unchanged. fixed_word is
// checked against 42 even though the content never sets it.
TEST(PQCodebook, Layout2RoundTrip) {
  const auto s = full_layout2();
  auto cb = PQCodebook::parse(testing::pq_codebook_bytes(s));
  ASSERT_OK(cb);
  EXPECT_EQ(cb->codebook_version, s.codebook_version);
  EXPECT_EQ(cb->dim, 2u);
  EXPECT_EQ(cb->num_subspaces, 2u);
  EXPECT_EQ(cb->subspace_dim, 1u);
  EXPECT_EQ(cb->num_centroids, 3u);
  EXPECT_TRUE(cb->first_flag);
  EXPECT_EQ(cb->first_float, 1.5f);
  EXPECT_EQ(cb->second_float, -2.25f);
  EXPECT_TRUE(cb->second_flag);
  EXPECT_EQ(cb->header_count, 77u);
  EXPECT_EQ(cb->fixed_word, 42u);
  EXPECT_EQ(cb->rotation, s.rotation);
  EXPECT_EQ(cb->centroids, s.centroids);
  EXPECT_EQ(cb->norms, s.norms);

  // Trailing bytes are ignored.
  auto bytes = testing::pq_codebook_bytes(s);
  // Three stray bytes after a complete file must not change the result, so parse stops after its
  // last field and does not demand end of input.
  bytes.insert(bytes.end(), {9, 9, 9});
  auto again = PQCodebook::parse(bytes);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *cb);
}

// Formats 0 and 1 carry no subspace_dim, so the parser derives it as dim / num_subspaces. For
// example, 10 / 3 gives 3, and the centroid array becomes 3 subspaces * 2 centroids * 3 = 18
// floats.
TEST(PQCodebook, Layout1DerivesSubspaceDim) {
  PQCodebookContent s;
  s.format_version = 1;
  s.dim = 10;
  s.num_subspaces = 3;
  s.num_centroids = 2;
  s.first_flag = true;
  s.second_float = 0.75f;
  s.centroids.assign(3 * 2 * 3, 0.25f);
  for (std::uint32_t format : {0u, 1u}) {
    SCOPED_TRACE(format);
    s.format_version = format;
    auto cb = PQCodebook::parse(testing::pq_codebook_bytes(s));
    ASSERT_OK(cb);
    EXPECT_EQ(cb->subspace_dim, 3u);  // 10 / 3, remainder dropped
    EXPECT_EQ(cb->centroids.size(), 18u);
    EXPECT_TRUE(cb->first_flag);
    EXPECT_EQ(cb->second_float, 0.75f);
    // In these older layouts first_float reads as 10.0f, the value of dim. The fields they lack
    // come back at their empty values: second_flag false, header_count 0, and no rotation or
    // norms.
    EXPECT_EQ(cb->first_float, 10.0f);
    EXPECT_FALSE(cb->second_flag);
    EXPECT_EQ(cb->header_count, 0u);
    EXPECT_FALSE(cb->rotation);
    EXPECT_FALSE(cb->norms);
  }
}

// A default content has zero subspaces, centroids and subspace_dim, and encodes to 48 bytes. The
// final zero byte still has to be present: cutting it off turns a valid empty codebook into an
// end-of-input error, even though no array data would follow it.
TEST(PQCodebook, EmptyLayout2NeedsItsNormsByte) {
  PQCodebookContent s;  // M = K = subspace_dim = 0, no rotation, no norms
  const auto bytes = testing::pq_codebook_bytes(s);
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes[47], 0);
  auto cb = PQCodebook::parse(bytes);
  ASSERT_OK(cb);
  EXPECT_TRUE(cb->centroids.empty());
  EXPECT_FALSE(cb->norms);
  auto cut = PQCodebook::parse(std::span(bytes).first(47));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "failed to fill whole buffer");
}

TEST(PQCodebook, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    const char* message;
  };
  PQCodebookContent no_subspaces;
  no_subspaces.format_version = 1;
  no_subspaces.dim = 8;
  PQCodebookContent huge = full_layout2();
  // The product of three 0xFFFFFFFF counts overflows 64 bits. The parser must turn this into a
  // short-read error rather than sizing an allocation from the wrapped value.
  huge.num_subspaces = huge.num_centroids = huge.subspace_dim = 0xFFFFFFFF;  // overflows u64
  PQCodebookContent huge_rotation = full_layout2();
  // A dim of 2^32-1 announces a rotation matrix far larger than the bytes present, so the parser
  // must fail on the read rather than on a reservation.
  huge_rotation.dim = 0xFFFFFFFF;
  const Case cases[] = {
      {"magic bytes reversed (53 43 42 4B)",
       ByteBuilder().u8(0x53).u8(0x43).u8(0x42).u8(0x4B).fill(60, 0).take(),
       IoErrorKind::InvalidData, "Invalid codebook file magic"},
      {"three bytes of the magic", ByteBuilder().u8(0x4B).u8(0x42).u8(0x43).take(),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"empty", {}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"layout 1 without subspaces", testing::pq_codebook_bytes(no_subspaces),
       IoErrorKind::InvalidData, "Invalid codebook: zero subspaces"},
      {"centroid count overflows", testing::pq_codebook_bytes(huge), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"rotation of 2^32-1 squared", testing::pq_codebook_bytes(huge_rotation),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  // The allocation tracker is reset before each case and armed only around parse. This way the
  // test's own vectors and the error strings built afterwards do not count toward the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_largest = 0;
    g_track = true;
    auto cb = PQCodebook::parse(c.bytes);
    g_track = false;
    ASSERT_FALSE(cb);
    EXPECT_EQ(cb.error().kind, c.kind);
    EXPECT_EQ(cb.error().message, c.message);
    // Allocations stay under 256 bytes, so a refused file never causes its announced arrays to be
    // reserved.
    EXPECT_LT(g_largest.load(), 256u);  // nothing reserved for the announced arrays
  }
}

// Each strict prefix of a valid file, from zero bytes up to one short of the whole, must fail with
// the short-read message. This is checked for both the format-2 layout and the derived-subspace
// layout.
TEST(PQCodebook, EveryTruncationFails) {
  for (auto content : {full_layout2(), [] {
                         auto s = full_layout2();
                         s.format_version = 1;
                         // With dim 4 and two subspaces, subspace_dim derives to 2, so centroids
                         // hold 2*3*2 = 12 floats.
                         s.dim = 4;  // subspace_dim 2 with M = 2
                         s.rotation.reset();
                         s.centroids.assign(2 * 3 * 2, 1.0f);
                         return s;
                       }()}) {
    SCOPED_TRACE(content.format_version);
    const auto bytes = testing::pq_codebook_bytes(content);
    ASSERT_OK(PQCodebook::parse(bytes));
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto cb = PQCodebook::parse(std::span(bytes).first(n));
      ASSERT_FALSE(cb) << n;
      EXPECT_EQ(cb.error().message, "failed to fill whole buffer") << n;
    }
  }
}

// load opens exactly the given path. A missing file maps to NotFound, and the message keeps the
// operating system's error number text.
TEST(PQCodebook, LoadReadsThePathAsGiven) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/codebook.bin";
  const auto content = full_layout2();
  testing::write_file_bytes(path, testing::pq_codebook_bytes(content));
  auto cb = PQCodebook::load(path);
  ASSERT_OK(cb);
  EXPECT_EQ(cb->centroids, content.centroids);

  auto missing = PQCodebook::load(dir.str() + "/absent.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos)
      << missing.error().message;
}

// ---------------------------------------------------------------------------------------
// Coarse-centroids files.

TEST(CoarseCentroids, DataOffsetPerLayout) {
  // Formats 0 and 1 put data at byte 24. Format 2 and any higher number (shown here by 9) add one
  // byte for the extra flag, giving 25. When the extra block is present, nine more bytes follow,
  // giving 34.
  struct Case {
    const char* name;
    std::uint32_t format;
    bool has_extra;
    std::size_t data_offset;
  };
  const Case cases[] = {
      {"format 0", 0, false, 24},
      {"format 1", 1, false, 24},
      {"format 2 without extra", 2, false, 25},
      {"format 2 with extra", 2, true, 34},
      {"format 9 with extra", 9, true, 34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoarseCentroidsContent s;
    s.format_version = c.format;
    s.centroids_version = 99;
    s.num_clusters = 2;
    s.dim = 3;
    s.has_extra = c.has_extra;
    s.extra_count = 5;
    s.extra_flag = true;
    s.extra_value = 0.5f;
    s.centroids = {1, 2, 3, 4, 5, 6};
    const auto bytes = testing::coarse_centroids_bytes(s);
    // The file length is the data offset plus 6 floats * 4 bytes = 24 bytes.
    ASSERT_EQ(bytes.size(), c.data_offset + 24);
    // The first data byte sits at the layout's offset.
    EXPECT_EQ(load_u32_le(&bytes[c.data_offset]), std::bit_cast<std::uint32_t>(1.0f));
    auto cc = CoarseCentroids::parse(bytes);
    ASSERT_OK(cc);
    EXPECT_EQ(cc->centroids, s.centroids);
    EXPECT_EQ(cc->centroids_version, 99u);
    EXPECT_EQ(cc->num_clusters, 2u);
    EXPECT_EQ(cc->dim, 3u);
    if (c.has_extra) {
      ASSERT_TRUE(cc->extra);
      EXPECT_EQ(*cc->extra, (CoarseCentroids::Extra{5, 0.5f, true}));
    } else {
      EXPECT_FALSE(cc->extra);
    }
    // Each layout must also refuse every truncated prefix with the same short-read error.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto cut = CoarseCentroids::parse(std::span(bytes).first(n));
      ASSERT_FALSE(cut) << n;
      EXPECT_EQ(cut.error().message, "failed to fill whole buffer") << n;
    }
  }
}

TEST(CoarseCentroids, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // The header announces 1000*1000 floats, which is 4,000,000 bytes, but the file carries only 25
  // floats (100 bytes). The length check must come before any reservation.
  CoarseCentroidsContent million;  // 1000 x 1000 announced, 100 bytes of data
  million.format_version = 1;
  million.num_clusters = 1000;
  million.dim = 1000;
  million.centroids.assign(25, 1.0f);
  CoarseCentroidsContent overflow;
  // (2^32-1) squared floats cannot be backed by any file, and scaling that count to bytes must not
  // wrap into a small, satisfiable size.
  overflow.num_clusters = 0xFFFFFFFF;
  overflow.dim = 0xFFFFFFFF;
  const Case cases[] = {
      {"a million floats in 100 bytes", testing::coarse_centroids_bytes(million),
       "failed to fill whole buffer"},
      {"(2^32-1)^2 floats", testing::coarse_centroids_bytes(overflow),
       "failed to fill whole buffer"},
      {"codebook magic", ByteBuilder().u32_le(0x5343424B).fill(40, 0).take(),
       "Invalid centroids file magic"},
      {"three bytes", ByteBuilder().u8(0x43).u8(0x56).u8(0x43).take(),
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_largest = 0;
    g_track = true;
    auto cc = CoarseCentroids::parse(c.bytes);
    g_track = false;
    ASSERT_FALSE(cc);
    EXPECT_EQ(cc.error().message, c.message);
    EXPECT_LT(g_largest.load(), 256u);
  }
  // Control: the tracker does see the array of a file that holds it.
  million.num_clusters = 1;
  million.centroids.assign(1000, 1.0f);
  g_largest = 0;
  g_track = true;
  auto ok = CoarseCentroids::parse(testing::coarse_centroids_bytes(million));
  g_track = false;
  ASSERT_OK(ok);
  EXPECT_GE(g_largest.load(), 4000u);
}

}  // namespace
}  // namespace kavori

// The dense-vector side files (PQ codebooks, coarse centroids), the ChaCha12 generator and
// the RaBitQ codebook built from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "structures/vector/quantization/pq.h"
#include "structures/vector/quantization/rabitq.h"
#include "support/byte_builder.h"
#include "support/test_util.h"
#include "support/vectors_writer.h"
#include "util/chacha.h"

// The largest single allocation made while `g_track` is set: shows that a lying header is
// refused before anything is reserved for its arrays.
#include "support/alloc_tracker.h"

namespace kavori {
namespace {

using testing::ByteBuilder;
using testing::CoarseCentroidsContent;
using testing::PQCodebookContent;

// ---------------------------------------------------------------------------------------
// ChaCha12Rng. Expected values were computed with a separate Python implementation of the
// same algorithm (tests/util/chacha_reference.py), which also reproduces the published
// ChaCha vectors below.

std::array<std::uint32_t, 16> words_of_bytes(const std::vector<std::uint8_t>& b) {
  std::array<std::uint32_t, 16> w{};
  for (int i = 0; i < 16; ++i) {
    w[i] = static_cast<std::uint32_t>(b[4 * i]) | (static_cast<std::uint32_t>(b[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(b[4 * i + 2]) << 16) |
           (static_cast<std::uint32_t>(b[4 * i + 3]) << 24);
  }
  return w;
}

std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

constexpr std::array<std::uint32_t, 4> SIGMA = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

TEST(ChaChaBlock, PublishedVectors) {
  // 20 rounds: key 00..1f, block counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00 in the
  // 32-bit-counter layout (words 12..15 = 1, 0x09000000, 0x4a000000, 0).
  std::array<std::uint32_t, 16> in{};
  for (int i = 0; i < 4; ++i) in[i] = SIGMA[i];
  for (int i = 0; i < 8; ++i) {
    in[4 + i] = static_cast<std::uint32_t>(4 * i) | static_cast<std::uint32_t>(4 * i + 1) << 8 |
                static_cast<std::uint32_t>(4 * i + 2) << 16 |
                static_cast<std::uint32_t>(4 * i + 3) << 24;
  }
  in[12] = 1;
  in[13] = 0x09000000;
  in[14] = 0x4a000000;
  in[15] = 0;
  std::array<std::uint32_t, 16> out{};
  chacha_block(in, 20, out);
  const std::array<std::uint32_t, 16> want20 = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                                0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                                0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                                0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, want20);

  // All-zero 256-bit key and nonce: the first keystream block for 20 and for 12 rounds.
  std::array<std::uint32_t, 16> zero{};
  for (int i = 0; i < 4; ++i) zero[i] = SIGMA[i];
  chacha_block(zero, 20, out);
  EXPECT_EQ(
      out, words_of_bytes(hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586")));
  chacha_block(zero, 12, out);
  const auto want12 =
      words_of_bytes(hex("9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
                         "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"));
  EXPECT_EQ(out, want12);
  // The generator with a zero key yields the same block as its first 16 words.
  ChaCha12Rng rng(std::array<std::uint32_t, 8>{});
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rng.next_u32(), want12[i]) << i;
}

TEST(ChaCha12Rng, SeedingAndFirstWords) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint32_t, 8> key;
    std::array<std::uint32_t, 20> words;  // crosses into the second block
  };
  const Case cases[] = {
      {0,
       {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2,
        0xfe7d8ad7},
       {0xcd2c6f7f, 0xbb2a3fb2, 0x8e27697b, 0xc6017c94, 0xcf310a16, 0x069dc102, 0xabe5f6d0,
        0x958b761d, 0xdee17b11, 0x431d9d54, 0x1f71c422, 0xc5a0ef11, 0x12037913, 0x37fc854f,
        0xc9ff61c7, 0xcb30ce1a, 0x9e0d7fac, 0xbfd4a4ae, 0x87b83854, 0xf80c4de3}},
      {42,
       {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d,
        0xf220dfe4},
       {0x222724a2, 0x86cc7763, 0x3fad517d, 0x8af00a13, 0xde5134d1, 0xa2ef6071, 0xfd7630b2,
        0x67e92d78, 0xf8119fea, 0x08cab0df, 0x9e0f81a8, 0x6a3a9ca3, 0x590878fb, 0xbcc7d8e8,
        0x2f8eb737, 0xd9688d9b, 0xa11c835e, 0x219b7e47, 0x7aba3a1e, 0x00d5211f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(ChaCha12Rng::key_from_u64(c.seed), c.key);
    auto rng = ChaCha12Rng::seed_from_u64(c.seed);
    for (std::size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(rng.next_u32(), c.words[i]) << i;
  }
}

TEST(ChaCha12Rng, UniformInclusiveDraws) {
  // One generator, consecutive draws: the bounds include the full range (the next word
  // itself) and ranges where the second word is drawn often.
  const std::uint32_t bounds[] = {0, 1, 2, 9, 100, 0xFFFFFFFE, 0xFFFFFFFF, 0x80000000, 3};
  const std::uint32_t want[] = {0, 0, 0, 3, 6, 612643398, 2330093573, 1328615643, 2};
  auto rng = ChaCha12Rng::seed_from_u64(7);
  for (std::size_t i = 0; i < std::size(bounds); ++i) {
    EXPECT_EQ(rng.uniform_inclusive(bounds[i]), want[i]) << bounds[i];
  }
}

// ---------------------------------------------------------------------------------------
// PQ codebook files.

PQCodebookContent full_layout2() {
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
  bytes.insert(bytes.end(), {9, 9, 9});
  auto again = PQCodebook::parse(bytes);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *cb);
}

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
    EXPECT_EQ(cb->first_float, 10.0f);
    EXPECT_FALSE(cb->second_flag);
    EXPECT_EQ(cb->header_count, 0u);
    EXPECT_FALSE(cb->rotation);
    EXPECT_FALSE(cb->norms);
  }
}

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
  huge.num_subspaces = huge.num_centroids = huge.subspace_dim = 0xFFFFFFFF;  // overflows u64
  PQCodebookContent huge_rotation = full_layout2();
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_largest = 0;
    g_track = true;
    auto cb = PQCodebook::parse(c.bytes);
    g_track = false;
    ASSERT_FALSE(cb);
    EXPECT_EQ(cb.error().kind, c.kind);
    EXPECT_EQ(cb.error().message, c.message);
    EXPECT_LT(g_largest.load(), 256u);  // nothing reserved for the announced arrays
  }
}

TEST(PQCodebook, EveryTruncationFails) {
  for (auto content : {full_layout2(), [] {
                         auto s = full_layout2();
                         s.format_version = 1;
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
  CoarseCentroidsContent million;  // 1000 x 1000 announced, 100 bytes of data
  million.format_version = 1;
  million.num_clusters = 1000;
  million.dim = 1000;
  million.centroids.assign(25, 1.0f);
  CoarseCentroidsContent overflow;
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

// ---------------------------------------------------------------------------------------
// RaBitQ codebooks.

TEST(RaBitQCodebook, SignsAndPermutationFromTheSeed) {
  struct Case {
    std::uint64_t dim;
    std::uint64_t seed;
    std::vector<std::int8_t> signs;
    std::vector<std::uint32_t> perm;
  };
  const Case cases[] = {
      {0, 42, {}, {}},
      {1, 42, {-1}, {0}},  // the first word of seed 42 has its top bit clear
      {8, 42, {-1, 1, -1, 1, 1, 1, 1, -1}, {5, 6, 4, 1, 2, 3, 0, 7}},
      {16,
       0,
       {1, 1, 1, 1, 1, -1, 1, 1, 1, -1, -1, 1, -1, -1, 1, 1},
       {8, 15, 3, 6, 4, 5, 13, 0, 1, 2, 14, 10, 12, 7, 11, 9}},
      // 20 signs and 19 draws: the shuffle crosses into the generator's third block.
      {20,
       42,
       {-1, 1, -1, 1, 1, 1, 1, -1, 1, -1, 1, -1, -1, 1, -1, 1, 1, -1, -1, -1},
       {4, 3, 7, 11, 2, 6, 0, 18, 12, 19, 14, 15, 1, 9, 5, 13, 8, 10, 17, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dim);
    const RaBitQConfig config{c.dim, 3, c.seed};
    auto cb = make_rabitq_codebook(config);
    ASSERT_OK(cb);
    EXPECT_EQ(cb->config, config);
    EXPECT_EQ(cb->random_signs, c.signs);
    EXPECT_EQ(cb->random_perm, c.perm);
  }
}

TEST(RaBitQCodebook, DeterministicApartFromVersion) {
  const RaBitQConfig config{300, 4, 7};
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  auto a = make_rabitq_codebook(config);
  auto b = make_rabitq_codebook(config);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_GE(a->version, before);
  EXPECT_LE(a->version, b->version);
  b->version = a->version;
  EXPECT_EQ(*a, *b);
  // A permutation of 0..dim-1, and only +1 / -1 signs.
  auto sorted = a->random_perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  for (auto s : a->random_signs) ASSERT_TRUE(s == 1 || s == -1);
  // Another seed, other content.
  auto c = make_rabitq_codebook({300, 4, 8});
  ASSERT_OK(c);
  EXPECT_NE(c->random_perm, a->random_perm);
}

TEST(RaBitQCodebook, RefusesDimensionsBeyondTheCap) {
  for (std::uint64_t dim : {MAX_RABITQ_DIM + 1, std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    SCOPED_TRACE(dim);
    g_largest = 0;
    g_track = true;
    auto cb = make_rabitq_codebook({dim, 4, 42});
    g_track = false;
    ASSERT_FALSE(cb);
    EXPECT_EQ(cb.error().kind, IoErrorKind::InvalidInput);
    EXPECT_LT(g_largest.load(), 256u);
  }
  auto at_cap = make_rabitq_codebook({MAX_RABITQ_DIM, 4, 42});
  ASSERT_OK(at_cap);
  EXPECT_EQ(at_cap->random_perm.size(), MAX_RABITQ_DIM);
}

}  // namespace
}  // namespace kavori

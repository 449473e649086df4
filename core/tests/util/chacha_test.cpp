// The ChaCha block function and the ChaCha12 generator with its seeding and uniform draw.

#include "util/chacha.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {
namespace {

// Expected values were computed with a separate Python implementation of the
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

}  // namespace
}  // namespace kavori

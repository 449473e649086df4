/*
 * Implements the ChaCha block function and the ChaCha12Rng built on it. The generator keeps a
 * 16-word state and a 16-word output buffer; when every buffered word has been drawn, it makes one
 * block from the state and advances the block counter. uniform_inclusive maps the drawn words onto
 * a range.
 */
#include "util/chacha.h"

#include <bit>

namespace kavori {
namespace {

// "expand 32-byte k"
constexpr std::uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                  std::array<std::uint32_t, 16>& output) {
  std::array<std::uint32_t, 16> s = input;
  // Each iteration is one column round and one diagonal round, so 12 rounds take 6 iterations.
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(s, 0, 4, 8, 12);  // columns
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);  // diagonals
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) output[i] = s[i] + input[i];
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint32_t, 8>& key) {
  for (int i = 0; i < 4; ++i) state_[i] = SIGMA[i];
  for (int i = 0; i < 8; ++i) state_[4 + i] = key[i];
  // Words 12..15 (counter and stream) start at zero.
}

std::array<std::uint32_t, 8> ChaCha12Rng::key_from_u64(std::uint64_t seed) {
  constexpr std::uint64_t MUL = 6364136223846793005ULL;
  constexpr std::uint64_t INC = 11634580027462260723ULL;
  std::array<std::uint32_t, 8> key{};
  for (auto& word : key) {
    // One PCG step per key word, then XSH-RR: xor-shift the high bits down to 32 bits and rotate
    // right by the top 5 bits of the state.
    seed = seed * MUL + INC;
    const auto x = static_cast<std::uint32_t>((seed >> 45) ^ (seed >> 27));
    const auto r = static_cast<int>(seed >> 59);
    word = std::rotr(x, r);
  }
  return key;
}

ChaCha12Rng ChaCha12Rng::seed_from_u64(std::uint64_t seed) {
  return ChaCha12Rng(key_from_u64(seed));
}

void ChaCha12Rng::refill() {
  chacha_block(state_, ROUNDS, buffer_);
  // 64-bit block counter in words 12 (low) and 13 (high).
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

std::uint32_t ChaCha12Rng::uniform_inclusive(std::uint32_t hi) {
  const std::uint32_t range = hi + 1;  // wraps to 0 for the full range
  if (range == 0) return next_u32();
  // The high 32 bits of word * range are the draw; with range 3, a word w maps to floor(3w /
  // 2^32).
  const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * range;
  const auto high = static_cast<std::uint32_t>(product >> 32);
  const auto low = static_cast<std::uint32_t>(product);
  // low <= 2^32 - range: no carry can reach the high word from the bits below.
  if (static_cast<std::uint64_t>(low) <= (std::uint64_t{1} << 32) - range) return high;
  const std::uint64_t second = static_cast<std::uint64_t>(next_u32()) * range;
  const auto high2 = static_cast<std::uint32_t>(second >> 32);
  // With low near 2^32, the second word's high part may carry into the first product's high word;
  // adding it decides whether the result rises by one.
  return static_cast<std::uint64_t>(low) + high2 >= (std::uint64_t{1} << 32) ? high + 1 : high;
}

}  // namespace kavori

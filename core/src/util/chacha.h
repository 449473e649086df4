#pragma once
// ChaCha12 random generator: the source of a RaBitQ codebook's signs and permutation.
//
// The codebook's content depends on every bit drawn, so seeding, block layout and the
// uniform draw are fixed here and must never change:
// - Seeding from a 64-bit seed s fills the 32-byte key with eight 32-bit words, each the
//   PCG32 output function (XSH-RR) of the state after one step
//   s = s * 6364136223846793005 + 11634580027462260723 (wrapping).
// - The state is the classic 64-bit-counter layout: constants, key words 0..7, block counter
//   (words 12-13, starting at 0), stream number (words 14-15, always 0).
// - Output is the keystream read as consecutive little-endian 32-bit words, 16 per block.
//
// Not thread-safe: each caller owns its generator.

#include <array>
#include <cstdint>

namespace kavori {

// One ChaCha block: `rounds` rounds (an even number) over `input`, plus the feed-forward.
void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                  std::array<std::uint32_t, 16>& output);

class ChaCha12Rng {
 public:
  static constexpr int ROUNDS = 12;

  // A generator keyed with the eight given words, block counter 0, stream 0.
  explicit ChaCha12Rng(const std::array<std::uint32_t, 8>& key);
  // A generator keyed from `seed` through the PCG32 output function (see above).
  [[nodiscard]] static ChaCha12Rng seed_from_u64(std::uint64_t seed);
  // The key words that seed_from_u64 derives.
  [[nodiscard]] static std::array<std::uint32_t, 8> key_from_u64(std::uint64_t seed);

  [[nodiscard]] std::uint32_t next_u32() {
    if (index_ == 16) [[unlikely]]
      refill();
    return buffer_[index_++];
  }

  // Uniform in [0, hi], inclusive. Draws one word, or two when the first falls in the biased
  // zone; hi of 0xFFFFFFFF returns the next word itself.
  [[nodiscard]] std::uint32_t uniform_inclusive(std::uint32_t hi);

 private:
  void refill();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> buffer_{};
  int index_ = 16;
};

}  // namespace kavori

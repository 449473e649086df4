#pragma once
// The fast unseeded hash for maps keyed by integers (block caches, field statistics, a
// segment's vector indexes): add each input word to the 64-bit state, multiply by
// 0xf1357aea2e62a9c5, and rotate the final state left by 26 bits.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kavori {

struct FastHash {
  static constexpr std::uint64_t K = 0xf1357aea2e62a9c5ULL;
  std::size_t operator()(std::uint64_t v) const noexcept {
    std::uint64_t state = 0;
    state = (state + v) * K;
    return static_cast<std::size_t>(std::rotl(state, 26));
  }
};

}  // namespace kavori

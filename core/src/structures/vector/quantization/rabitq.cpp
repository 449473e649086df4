#include "structures/vector/quantization/rabitq.h"

#include <chrono>
#include <numeric>
#include <string>
#include <utility>

namespace kavori {
namespace {

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::vector<std::int8_t> random_signs(ChaCha12Rng& rng, std::size_t n) {
  std::vector<std::int8_t> signs(n);
  for (auto& s : signs) s = (rng.next_u32() >> 31) != 0 ? 1 : -1;
  return signs;
}

IoResult<RaBitQCodebook> make_rabitq_codebook(const RaBitQConfig& config) {
  if (config.dim > MAX_RABITQ_DIM) {
    return std::unexpected(
        invalid_input("RaBitQ dimension too large: " + std::to_string(config.dim)));
  }
  const auto dim = static_cast<std::size_t>(config.dim);
  // Signs are drawn before the shuffle from the same generator. Reordering these draws would
  // change both outputs for a given seed.
  auto rng = ChaCha12Rng::seed_from_u64(config.seed);
  RaBitQCodebook cb;
  cb.random_signs = random_signs(rng, dim);
  cb.random_perm.resize(dim);
  std::iota(cb.random_perm.begin(), cb.random_perm.end(), std::uint32_t{0});
  // i runs from dim - 1 down to 1, so a dim of 0 or 1 leaves the identity permutation untouched.
  for (std::size_t i = dim; i-- > 1;) {
    const auto j = rng.uniform_inclusive(static_cast<std::uint32_t>(i));
    std::swap(cb.random_perm[i], cb.random_perm[j]);
  }
  cb.config = config;
  cb.version = now_millis();
  return cb;
}

}  // namespace kavori

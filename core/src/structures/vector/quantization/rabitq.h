#pragma once
// Building a RaBitQ codebook: the random signs and the random permutation of its dimensions,
// drawn from a ChaCha12 generator seeded with the configuration's seed. The same dim and seed
// always give the same signs and permutation; only `version` (the creation time) differs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "error.h"
#include "util/chacha.h"
#include "vector_index_records.h"

namespace kavori {

// The largest dimension for which a codebook is built. The dimension comes from stored
// records, not from bytes in hand, so it is capped: 2^20 dimensions cost 5 MiB of signs and
// permutation, far beyond any real embedding width.
inline constexpr std::uint64_t MAX_RABITQ_DIM = std::uint64_t{1} << 20;

// n values of +1 or -1: one word per value, +1 when its top bit is set.
[[nodiscard]] std::vector<std::int8_t> random_signs(ChaCha12Rng& rng, std::size_t n);

// Builds a codebook from `config`: signs, then the identity permutation shuffled from the last
// position down (position i swaps with a uniform draw from [0, i]), a copy of the
// configuration, and `version` = milliseconds since the Unix epoch (0 before the epoch).
// A dimension above MAX_RABITQ_DIM is refused (invalid input) before anything is allocated.
[[nodiscard]] IoResult<RaBitQCodebook> make_rabitq_codebook(const RaBitQConfig& config);

}  // namespace kavori

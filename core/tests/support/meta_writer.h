#pragma once
// Test-only writer of `.meta` files (the layout segment/meta.h reads).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "segment/meta.h"

namespace kavori::testing {

// The bytes of a `.meta` file: the id, the document count, then the count and the entries in
// the order given (a field id may repeat). With `with_count` false the file ends after
// num_docs (20 bytes) and `stats` must be empty.
[[nodiscard]] std::vector<std::uint8_t> write_meta(
    SegmentId id, std::uint32_t num_docs,
    std::span<const std::pair<std::uint32_t, FieldStats>> stats, bool with_count = true);

}  // namespace kavori::testing

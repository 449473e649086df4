#pragma once
// The end of a doc cursor, shared by the posting lists and the query scorers.

#include <cstdint>

namespace kavori {

// The doc id reported by an exhausted cursor. Real doc ids are below it.
inline constexpr std::uint32_t TERMINATED = 0xFFFFFFFFu;

}  // namespace kavori

#pragma once
// Full Unicode lower-casing of a whole string, as a query term is lower-cased before lookup.

#include <string>
#include <string_view>

namespace kavori {

// Lower-cases `utf8` with the full Unicode case mapping of the root locale, context rules
// included: a capital sigma at the end of a word becomes the final sigma, one inside a word
// the ordinary small sigma, and a capital dotted I becomes "i" followed by U+0307.
// ASCII-only input takes a fast path that never leaves this function. Ill-formed UTF-8
// sequences are replaced by U+FFFD. Cannot fail apart from exhausted memory.
[[nodiscard]] std::string to_lowercase_full(std::string_view utf8);

}  // namespace kavori

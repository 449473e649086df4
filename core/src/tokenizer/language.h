#pragma once
// The stemming languages and the Snowball stemmer of each.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavori {

// Stored in one byte; the numbers are fixed.
enum class Language : std::uint8_t {
  Arabic = 0,
  Danish = 1,
  Dutch = 2,
  English = 3,
  Finnish = 4,
  French = 5,
  German = 6,
  Greek = 7,
  Hungarian = 8,
  Italian = 9,
  Norwegian = 10,
  Portuguese = 11,
  Romanian = 12,
  Russian = 13,
  Spanish = 14,
  Swedish = 15,
  Tamil = 16,
  Turkish = 17,
};

inline constexpr std::size_t NUM_LANGUAGES = 18;

// The lower-case English name, which is also the Snowball algorithm's name ("english").
[[nodiscard]] std::string_view language_name(Language language);

// The two-letter ISO 639-1 code ("en") under which the language's stop words are kept.
[[nodiscard]] std::string_view iso_code(Language language);

// Appends the Snowball stem of `word` (UTF-8, normally already normalised) in `language` to
// `out`, after clearing it. Thread-safe: each thread keeps its own stemmer per language,
// created on first use. If a stemmer cannot be created (exhausted memory) or the word is
// beyond the stemmer's size limit, the word is kept unstemmed.
void stem_into(Language language, std::string_view word, std::string& out);

[[nodiscard]] std::string stem(Language language, std::string_view word);

}  // namespace kavori

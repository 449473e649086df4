#pragma once
// Stop-word lists and the stop-word filter.

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tokenizer/language.h"
#include "tokenizer/token.h"
#include "util/siphash.h"

namespace kavori {

// A set of stop words; compared by exact bytes.
using StopWordSet = std::unordered_set<std::string, SeededStringHash, std::equal_to<>>;

// The stop-word list of an ISO 639-1 code ("en"), from the generated data. A code without a
// list gives an empty list. The words live for the whole program.
[[nodiscard]] std::span<const std::string_view> stop_word_list(std::string_view iso_code);

// A new set holding each word of `words` unchanged.
[[nodiscard]] StopWordSet load_stop_words(std::span<const std::string_view> words);

// The set of a language's list (by its ISO 639-1 code).
[[nodiscard]] StopWordSet load_stop_words(Language language);

// Removes the tokens whose text is in `stop_words`; the rest keep their order, offsets and
// positions (removed tokens leave gaps in the positions).
[[nodiscard]] std::vector<Token> apply_stop_filter(std::vector<Token> tokens,
                                                   const StopWordSet& stop_words);

}  // namespace kavori

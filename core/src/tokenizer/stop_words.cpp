/*
 * Builds stop-word sets and filters tokens against them: the Language overload fetches the list by
 * ISO code and hands it to the span overload.
 */
#include "tokenizer/stop_words.h"

#include <algorithm>

namespace kavori {

StopWordSet load_stop_words(std::span<const std::string_view> words) {
  StopWordSet set;
  set.reserve(words.size());
  // A word repeated in the list is stored once.
  for (std::string_view w : words) set.emplace(w);
  return set;
}

StopWordSet load_stop_words(Language language) {
  return load_stop_words(stop_word_list(iso_code(language)));
}

std::vector<Token> apply_stop_filter(std::vector<Token> tokens, const StopWordSet& stop_words) {
  std::erase_if(tokens,
                [&](const Token& t) { return stop_words.contains(std::string_view(t.text)); });
  return tokens;
}

}  // namespace kavori

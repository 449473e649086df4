#pragma once
// One token of a text.

#include <cstdint>
#include <string>

namespace kavori {

struct Token {
  std::string text;               // the word, possibly lower-cased, stripped or stemmed
  std::uint64_t offset_from = 0;  // byte offset in the input where the word begins
  std::uint64_t offset_to = 0;    // byte offset just past the word
  std::uint32_t position = 0;     // index of the token among the tokens of the text

  bool operator==(const Token&) const = default;
};

}  // namespace kavori

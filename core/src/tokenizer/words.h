#pragma once
// Word splitting and word normalisation, shared by every tokenizer kind.
//
// A word is a maximal run of characters without the Unicode White_Space property. Offsets are
// byte offsets into the text. Input is expected to be UTF-8; an ill-formed byte counts as a
// character that is neither white space nor a letter or digit, so splitting never fails and
// offsets always fall inside the text.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavori {

namespace words_detail {
// True if the text at `pos` starts with a non-ASCII White_Space character; sets `len` to the
// length in bytes of the character there (1 for an ill-formed byte).
[[nodiscard]] bool non_ascii_space_at(std::string_view text, std::size_t pos, std::size_t& len);

[[nodiscard]] inline bool ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
}  // namespace words_detail

// Walks the words of a text in order. The text must outlive the splitter.
//
//   WordSplitter words(text);
//   for (std::string_view w; words.next(w);) { ... words.from() ... words.to() ... }
class WordSplitter {
 public:
  explicit WordSplitter(std::string_view text) : text_(text) {}

  // Moves to the next word and sets `word` to it; false once the text has no more words.
  [[nodiscard]] bool next(std::string_view& word) {
    std::size_t pos = to_;
    // Skip white space.
    while (pos < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos]);
      if (c < 0x80) {
        if (!words_detail::ascii_space(c)) break;
        ++pos;
        continue;
      }
      std::size_t len = 0;
      if (!words_detail::non_ascii_space_at(text_, pos, len)) break;
      pos += len;
    }
    if (pos == text_.size()) {
      from_ = to_ = pos;
      return false;
    }
    from_ = pos;
    // Take everything up to the next white space.
    while (pos < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos]);
      if (c < 0x80) {
        if (words_detail::ascii_space(c)) break;
        ++pos;
        continue;
      }
      std::size_t len = 0;
      if (words_detail::non_ascii_space_at(text_, pos, len)) break;
      pos += len;
    }
    to_ = pos;
    word = text_.substr(from_, to_ - from_);
    return true;
  }

  // Byte offset where the current word begins, and just past its end.
  [[nodiscard]] std::size_t from() const { return from_; }
  [[nodiscard]] std::size_t to() const { return to_; }

 private:
  std::string_view text_;
  std::size_t from_ = 0;
  std::size_t to_ = 0;
};

// The normalised form of a word: each character that is alphabetic (Unicode Alphabetic) or
// numeric (general category Nd, Nl or No) is replaced by its full lower-case mapping, taken
// character by character with no context rule; every other character is dropped. The result
// may be empty.
[[nodiscard]] std::string normalize_token(std::string_view word);

// As normalize_token, writing into `out` (cleared first) so a caller can reuse its buffer.
void normalize_token_into(std::string_view word, std::string& out);

}  // namespace kavori

#pragma once
// Word splitting and word normalisation, shared by every tokenizer kind.
//
// A word is a maximal run of characters without the Unicode White_Space property. Offsets are
// byte offsets into the text. Input is expected to be UTF-8; an ill-formed byte counts as a
// character that is neither white space nor a letter or digit, so splitting never fails and
// offsets always fall inside the text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavori {

namespace words_detail {
// What a byte may begin, for the splitter's scan.
enum ByteClass : std::uint8_t {
  WORD_BYTE = 0,    // never the first byte of a White_Space character
  ASCII_SPACE = 1,  // an ASCII White_Space character
  MAYBE_SPACE = 2,  // the lead byte of some non-ASCII White_Space character
};
// The class of every byte value, derived from ICU's White_Space set once per process.
[[nodiscard]] const std::array<std::uint8_t, 256>& byte_classes();

// The length in bytes of a well-formed White_Space character at `pos` (pos < text.size(),
// the byte there of class MAYBE_SPACE), or 0 if the character there is not one.
[[nodiscard]] std::size_t non_ascii_space_len(std::string_view text, std::size_t pos);
}  // namespace words_detail

// Walks the words of a text in order. The text must outlive the splitter.
//
//   WordSplitter words(text);
//   for (std::string_view w; words.next(w);) { ... words.from() ... words.to() ... }
//
// The scan looks at one byte at a time: a byte that cannot begin a White_Space character
// (every byte of most letters) costs a table lookup; only the few lead bytes of non-ASCII
// white space are decoded. An ill-formed sequence is never white space.
class WordSplitter {
 public:
  explicit WordSplitter(std::string_view text)
      : text_(text), classes_(words_detail::byte_classes().data()) {}

  // Moves to the next word and sets `word` to it; false once the text has no more words.
  [[nodiscard]] bool next(std::string_view& word) {
    std::size_t pos = to_;
    const std::size_t end = text_.size();
    // Skip white space.
    while (pos < end) {
      const std::size_t n = space_len(pos);
      if (n == 0) break;
      pos += n;
    }
    if (pos == end) {
      from_ = to_ = pos;
      return false;
    }
    from_ = pos;
    // Take everything up to the next white space.
    ++pos;  // the byte at from_ begins no white space
    while (pos < end && space_len(pos) == 0) ++pos;
    to_ = pos;
    word = text_.substr(from_, to_ - from_);
    return true;
  }

  // Byte offset where the current word begins, and just past its end.
  [[nodiscard]] std::size_t from() const { return from_; }
  [[nodiscard]] std::size_t to() const { return to_; }

 private:
  // The length of the White_Space character at `pos`, or 0 if none starts there.
  [[nodiscard]] std::size_t space_len(std::size_t pos) const {
    const std::uint8_t k = classes_[static_cast<unsigned char>(text_[pos])];
    if (k == words_detail::WORD_BYTE) [[likely]]
      return 0;
    if (k == words_detail::ASCII_SPACE) return 1;
    return words_detail::non_ascii_space_len(text_, pos);
  }

  std::string_view text_;
  const std::uint8_t* classes_;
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

#include "tokenizer/words.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <array>
#include <cstdint>
#include <string>

#include "util/utf8.h"

namespace kavori {
namespace {

bool keeps(UChar32 c) {
  // The general category is the cheaper lookup. Every letter (Lu, Ll, Lt, Lm, Lo) is
  // Alphabetic, so only the other categories need the Alphabetic property itself (which
  // also covers some marks and symbols, such as the circled letters).
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
  }
}

constexpr UChar32 CAPITAL_DOTTED_I = 0x0130;

// The non-ASCII path of normalisation. Without a locale and without context, the full
// lower-case mapping of a character equals its simple mapping for every character but one:
// the capital dotted I, whose full mapping is "i" followed by U+0307 (the only unconditional
// lower-case entry among the special casings). Using the simple mapping saves a string
// conversion per word; the tests compare the result with ICU's full mapping for every code
// point.
void normalize_slow(std::string_view word, std::string& out) {
  for (std::size_t pos = 0; pos < word.size();) {
    std::size_t len = 0;
    const UChar32 c = utf8::decode(word, pos, len);
    pos += len;
    if (c == utf8::ILL_FORMED || !keeps(c)) continue;
    if (c == CAPITAL_DOTTED_I) {
      out.push_back('i');
      utf8::append(out, 0x0307);
    } else {
      utf8::append(out, static_cast<std::uint32_t>(u_tolower(c)));
    }
  }
}

}  // namespace

namespace words_detail {

namespace {

std::array<std::uint8_t, 256> build_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  UErrorCode status = U_ZERO_ERROR;
  const USet* set = u_getBinaryPropertySet(UCHAR_WHITE_SPACE, &status);
  if (U_FAILURE(status) || set == nullptr) {
    // Cannot happen with ICU's built-in data; fall back to asking for every non-ASCII
    // character.
    for (std::size_t b = 0x80; b < 256; ++b) classes[b] = MAYBE_SPACE;
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) classes[c] = ASCII_SPACE;
    return classes;
  }
  const int32_t n = uset_getItemCount(set);
  for (int32_t i = 0; i < n; ++i) {
    UChar32 start = 0;
    UChar32 end = 0;
    status = U_ZERO_ERROR;
    if (uset_getItem(set, i, &start, &end, nullptr, 0, &status) != 0 || U_FAILURE(status)) {
      continue;  // a string item; the White_Space set has none
    }
    for (UChar32 c = start; c <= end; ++c) {
      if (c < 0x80) {
        classes[static_cast<std::size_t>(c)] = ASCII_SPACE;
      } else {
        std::string lead;
        utf8::append(lead, static_cast<std::uint32_t>(c));
        classes[static_cast<unsigned char>(lead[0])] = MAYBE_SPACE;
      }
    }
  }
  return classes;
}

}  // namespace

const std::array<std::uint8_t, 256>& byte_classes() {
  static const std::array<std::uint8_t, 256> classes = build_byte_classes();
  return classes;
}

std::size_t non_ascii_space_len(std::string_view text, std::size_t pos) {
  std::size_t len = 0;
  const UChar32 c = utf8::decode(text, pos, len);
  return c != utf8::ILL_FORMED && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ? len : 0;
}

}  // namespace words_detail

void normalize_token_into(std::string_view word, std::string& out) {
  out.clear();
  // ASCII fast path: the only ASCII letters and digits are A-Z, a-z and 0-9.
  std::size_t i = 0;
  for (; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c >= 0x80) break;
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + ('a' - 'A')));
    } else if (c >= '0' && c <= '9') {
      out.push_back(static_cast<char>(c));
    }
  }
  if (i < word.size()) normalize_slow(word.substr(i), out);
}

std::string normalize_token(std::string_view word) {
  std::string out;
  normalize_token_into(word, out);
  return out;
}

}  // namespace kavori

#include "tokenizer/words.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kavori {
namespace {

constexpr UChar32 ILL_FORMED = -1;

// Decodes one UTF-8 character at `pos` (pos < text.size()). Returns ILL_FORMED with
// `len` 1 for a byte that does not start a well-formed sequence.
UChar32 decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t b0 = byte(0);
  const std::size_t avail = text.size() - pos;
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  UChar32 cp = 0;
  UChar32 min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return ILL_FORMED;
  }
  if (avail < n) return ILL_FORMED;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t b = byte(i);
    if ((b & 0xC0) != 0x80) return ILL_FORMED;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ILL_FORMED;
  len = n;
  return cp;
}

bool keeps(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

constexpr UChar32 CAPITAL_SIGMA = 0x03A3;
constexpr UChar32 SMALL_SIGMA = 0x03C3;

// The non-ASCII path of normalisation. The kept characters are lower-cased together in one
// ICU call. In the root locale the only context rule of the full lower-case mapping is the
// final sigma, and it only ever concerns the capital sigma; mapping that one character up
// front to the ordinary small sigma makes the whole-string result equal to the per-character
// mapping (checked over every code point by the tests).
void normalize_slow(std::string_view word, std::string& out) {
  std::array<UChar, 128> stack_src;
  std::vector<UChar> heap_src;
  UChar* src = stack_src.data();
  std::size_t cap = stack_src.size();
  std::size_t units = 0;
  const auto push = [&](UChar u) {
    if (units == cap) {
      heap_src.resize(cap * 2);
      if (src == stack_src.data()) std::copy_n(stack_src.data(), units, heap_src.data());
      src = heap_src.data();
      cap = heap_src.size();
    }
    src[units++] = u;
  };
  for (std::size_t pos = 0; pos < word.size();) {
    std::size_t len = 0;
    UChar32 c = decode_at(word, pos, len);
    pos += len;
    if (c == ILL_FORMED || !keeps(c)) continue;
    if (c == CAPITAL_SIGMA) c = SMALL_SIGMA;
    if (c <= 0xFFFF) {
      push(static_cast<UChar>(c));
    } else {
      push(U16_LEAD(c));
      push(U16_TRAIL(c));
    }
  }
  if (units == 0) return;
  // ICU counts in int32_t: a single word longer than that is lower-cased in pieces, cut
  // between characters (no context crosses a cut once the sigma is mapped).
  constexpr std::size_t MAX_PIECE = std::size_t{1} << 26;
  std::vector<UChar> lower;
  std::array<UChar, 160> stack_lower;
  for (std::size_t start = 0; start < units;) {
    std::size_t n = std::min(units - start, MAX_PIECE);
    if (start + n < units && U16_IS_LEAD(src[start + n - 1])) --n;
    UChar* dst = stack_lower.data();
    auto dst_cap = static_cast<int32_t>(stack_lower.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t lower_len =
        u_strToLower(dst, dst_cap, src + start, static_cast<int32_t>(n), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<std::size_t>(lower_len));
      dst = lower.data();
      dst_cap = lower_len;
      status = U_ZERO_ERROR;
      lower_len = u_strToLower(dst, dst_cap, src + start, static_cast<int32_t>(n), "", &status);
    }
    if (U_SUCCESS(status)) {
      const std::size_t base = out.size();
      out.resize(base + static_cast<std::size_t>(lower_len) * 3);
      int32_t bytes = 0;
      status = U_ZERO_ERROR;
      u_strToUTF8(out.data() + base, lower_len * 3, &bytes, dst, lower_len, &status);
      out.resize(U_SUCCESS(status) ? base + static_cast<std::size_t>(bytes) : base);
    }
    start += n;
  }
}

}  // namespace

namespace words_detail {

bool non_ascii_space_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const UChar32 c = decode_at(text, pos, len);
  return c != ILL_FORMED && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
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

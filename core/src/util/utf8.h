#pragma once
// UTF-8 in one place: encoding a code point, checking a byte range, decoding one character,
// and the hexadecimal digit. Used by the JSON reader (escapes, string checks), the word
// splitter (lower-casing) and the segment ids (hexadecimal text).
//
// Well-formed UTF-8 here is the Unicode definition: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kavori::utf8 {

// The value of one hexadecimal digit (either case), or -1 for any other byte.
[[nodiscard]] constexpr int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The lowercase hexadecimal digits, by value.
inline constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";

// Appends the encoding of `cp` (at most U+10FFFF; surrogates are not checked).
inline void append(std::string& sink, std::uint32_t cp) {
  if (cp < 0x80) {
    sink.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    sink.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    sink.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    sink.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    sink.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    sink.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    sink.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    sink.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    sink.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    sink.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// True when [p, end) is well-formed UTF-8. Steps over whole 8-byte words of ASCII.
[[nodiscard]] bool valid(const std::uint8_t* p, const std::uint8_t* end);

// The same, with the all-ASCII case (the common one) inline.
[[nodiscard]] inline bool ascii_or_valid(const std::uint8_t* p, const std::uint8_t* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return valid(p, end);
    p += 8;
  }
  while (p != end) {
    if (*p >= 0x80) return valid(p, end);
    ++p;
  }
  return true;
}

// What `decode` returns for a byte that does not start a well-formed sequence.
inline constexpr std::int32_t ILL_FORMED = -1;

// Decodes the character at `pos` (pos < text.size()) and sets `len` to its length in bytes.
// A byte that does not start a well-formed sequence gives ILL_FORMED with `len` 1.
[[nodiscard]] inline std::int32_t decode(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t b0 = byte(0);
  const std::size_t avail = text.size() - pos;
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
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

}  // namespace kavori::utf8

#include "util/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kavori {
namespace {

bool valid(const std::string& s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return utf8::valid(p, p + s.size());
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    utf8::append(s, cp);
    std::size_t len = 0;
    ASSERT_EQ(utf8::decode(s, 0, len), static_cast<std::int32_t>(cp)) << cp;
    ASSERT_EQ(len, s.size()) << cp;
    ASSERT_TRUE(valid(s)) << cp;
  }
}

TEST(Utf8, IllFormedSequencesAreRejectedByBoth) {
  const char* cases[] = {
      "\x80",              // lone continuation byte
      "\xC0\xAF",          // overlong two-byte form
      "\xC1\xBF",          // overlong two-byte form
      "\xE0\x80\xAF",      // overlong three-byte form
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF0\x80\x80\xAF",  // overlong four-byte form
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // never a lead byte
      "\xE2\x82",          // truncated
      "\xC3\x28",          // bad continuation
  };
  for (const char* c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    const std::string s(c);
    std::size_t len = 0;
    EXPECT_EQ(utf8::decode(s, 0, len), utf8::ILL_FORMED);
    EXPECT_EQ(len, 1u);
    EXPECT_FALSE(valid(s));
    // The word-at-a-time path reaches the same verdict after a run of ASCII.
    EXPECT_FALSE(valid("abcdefghijkl" + s));
    const std::string padded = "abcdefghijkl" + s;
    const auto* p = reinterpret_cast<const std::uint8_t*>(padded.data());
    EXPECT_FALSE(utf8::ascii_or_valid(p, p + padded.size()));
  }
}

TEST(Utf8, HexDigits) {
  // Digits of both cases, and the bytes on either side of each digit range.
  const std::pair<unsigned char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},
      {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {0x80, -1}, {0xFF, -1},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(utf8::hex_digit(c), want) << int{c};
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(utf8::hex_digit(static_cast<unsigned char>(utf8::LOWER_HEX_DIGITS[v])), v);
  }
}

}  // namespace
}  // namespace kavori

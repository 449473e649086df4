/*
 * Checks normalize_token and WordSplitter against ICU as the reference. normalize_token gets a
 * named table, an exhaustive pass comparing every scalar value with ICU's full lower-case mapping
 * of that character alone, and random words that must normalise to the concatenation of their
 * characters' results. WordSplitter is checked on each White_Space character and on look-alikes,
 * and against a split built on ICU's U8_NEXT over random valid and ill-formed UTF-8.
 */
#include "tokenizer/words.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <vector>

namespace kavori {
namespace {

// Hand-written encoder, so test inputs do not depend on the code under test; U+00E9 gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
std::string utf8(UChar32 c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(NormalizeToken, Table) {
  struct Case {
    const char* name;
    std::string word;
    std::string expected;
  };
  const Case CASES[] = {
      {"empty", "", ""},
      {"ascii letters lower-cased", "Tea,", "tea"},
      {"punctuation only", "-", ""},
      {"apostrophe joins", "don't", "dont"},
      {"hyphen joins", "Well-Known", "wellknown"},
      {"decimal point joins digits", "3.14", "314"},
      {"capital dotted I becomes two characters", "İ", "i\u0307"},
      {"capital dotted I inside a word", "İZMİR", "i\u0307zmi\u0307r"},
      {"capital sigma inside", "ΣΟΦΟΣ", "\u03C3οφο\u03C3"},  // never the final sigma
      {"final sigma stays", "λόγος", "λόγος"},
      {"greek word", "Ελλάδα!", "ελλάδα"},
      {"cyrillic word", "«Москва»", "москва"},
      {"chinese word", "中文。", "中文"},
      {"sharp s has no single lower form change", "Straße", "straße"},
      {"letter number (Nl)", "Ⅻ", "ⅻ"},
      {"other number (No)", "x²", "x²"},
      {"decimal digit of another script (Nd)", "٣٤", "٣٤"},
      {"combining acute dropped", "e\u0301", "e"},
      {"emoji dropped", "hi😀", "hi"},
      {"ill-formed bytes dropped", std::string("a\xC3(b\xFF\xF0\x9F\x98"), "ab"},
      {"overlong encoding dropped", std::string("x\xC0\xAFy"), "xy"},
      {"surrogate encoding dropped", std::string("x\xED\xA0\x80y"), "xy"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_token(c.word), c.expected);
  }
}

// The mapping is per character: for every code point, the result is its full lower-case
// mapping in isolation if it is a letter or number, and nothing otherwise.
TEST(NormalizeToken, EveryCodePointMapsAlone) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values; utf8() would give them the encoding that the table shows
    // is dropped.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto type = u_charType(c);
    // Reference rule: a character that is Alphabetic, or of category Nd, Nl or No, survives;
    // everything else must vanish.
    const bool kept = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                      type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    std::string expected;
    if (kept) {
      UChar src[2];
      int32_t n = 0;
      U16_APPEND_UNSAFE(src, n, c);
      UChar dst[8];
      UErrorCode status = U_ZERO_ERROR;
      // The empty locale means root rules, and a lone character has no neighbours, so U+0130
      // yields i plus U+0307 and capital sigma yields the ordinary sigma.
      const int32_t len = u_strToLower(dst, 8, src, n, "", &status);
      ASSERT_TRUE(U_SUCCESS(status)) << c;
      char bytes[32];
      int32_t blen = 0;
      // At most 8 UTF-16 units become at most 24 UTF-8 bytes, which fits the 32-byte buffer.
      u_strToUTF8(bytes, 32, &blen, dst, len, &status);
      expected.assign(bytes, static_cast<std::size_t>(blen));
    }
    // ASSERT stops at the first mismatch instead of reporting up to a million of them.
    ASSERT_EQ(normalize_token(utf8(c)), expected) << "U+" << std::hex << c;
  }
}

// No context rule: a word normalises to the concatenation of its characters' forms, also
// with capital sigmas at the ends and long words that leave the stack buffers.
TEST(NormalizeToken, WordIsConcatenationOfCharacters) {
  // Capital sigma is listed twice, so it lands often at word starts, ends and middles, where a
  // context rule would differ.
  const UChar32 POOL[] = {'A',    'z',     '7',     '-',    '\'',   0x03A3, 0x03A3, 0x03C3,
                          0x03C2, 0x0391,  0x0130,  0x0049, 0x0307, 0x00DF, 0x1E9E, 0x0410,
                          0x4E2D, 0x1F600, 0x10400, 0x216B, 0x00A0, 0x0301, 0x1F88, 0x0345};
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    // Rounds divisible by ten draw up to 400 characters, and the rest up to 12.
    const std::size_t len = 1 + rng() % (round % 10 == 0 ? 400 : 12);
    std::string word;
    std::string expected;
    for (std::size_t i = 0; i < len; ++i) {
      const std::string ch = utf8(POOL[rng() % std::size(POOL)]);
      word += ch;
      // Single-character results are pinned to ICU by the exhaustive test, so any cross-character
      // effect shows up here as a mismatch.
      expected += normalize_token(ch);
    }
    ASSERT_EQ(normalize_token(word), expected) << word;
  }
}

TEST(WordSplitter, WhiteSpaceProperty) {
  // Every White_Space character separates words; these look like spaces but are not.
  const UChar32 SPACES[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // These are not White_Space, so the whole text comes back as one word.
  const UChar32 NOT_SPACES[] = {0x1C, 0x200B, 0x180E, 0xFEFF, 0x2060};
  for (UChar32 s : SPACES) {
    SCOPED_TRACE(s);
    const std::string text = "ab" + utf8(s) + "c";
    WordSplitter words(text);
    std::string_view w;
    ASSERT_TRUE(words.next(w));
    EXPECT_EQ(w, "ab");
    ASSERT_TRUE(words.next(w));
    EXPECT_EQ(w, "c");
    // The offset of "c" is text.size() - 1, whatever the separator's byte length.
    EXPECT_EQ(words.from(), text.size() - 1);
    EXPECT_FALSE(words.next(w));
  }
  for (UChar32 s : NOT_SPACES) {
    SCOPED_TRACE(s);
    const std::string text = "ab" + utf8(s) + "c";
    WordSplitter words(text);
    std::string_view w;
    ASSERT_TRUE(words.next(w));
    EXPECT_EQ(w, text);
    EXPECT_FALSE(words.next(w));
  }
}

// The splitter against a plain reference (ICU's own UTF-8 decoding and property lookup per
// character) on random byte strings mixing letters, every kind of white space, and pieces of
// ill-formed UTF-8.
TEST(WordSplitter, MatchesReferenceOnRandomBytes) {
  // Pieces join at their boundaries: "\xC2" followed by "\xA0" forms U+00A0, which is a space.
  const std::string PIECES[] = {
      "a",        "Z",      " ",      "\t",     "\n",           "\u00A0",
      "\u0085",   "\u1680", "\u2003", "\u3000", "\u2028",       "\u200B",
      "\u2080",   "\u00C2", "Ж",      "中",     "\xC2",         "\xE2\x80",
      "\xE1\x9A", "\x80",   "\xA0",   "\xFF",   "\xF0\x9F\x98", "\xE2\x80\x8A",
      "."};
  std::mt19937 rng(1234);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // n can be 0, which covers empty text.
    const std::size_t n = rng() % 12;
    for (std::size_t i = 0; i < n; ++i) text += PIECES[rng() % std::size(PIECES)];

    std::vector<std::pair<std::size_t, std::size_t>> expected;
    const auto len = static_cast<int32_t>(text.size());
    bool in_word = false;
    // U8_NEXT steps over one character or one ill-formed subsequence and sets c negative for the
    // latter; a negative c is not a space, so those bytes join words.
    for (int32_t i = 0; i < len;) {
      const int32_t start = i;
      UChar32 c = 0;
      U8_NEXT(text.data(), i, len, c);
      const bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
      if (space) {
        in_word = false;
      } else if (in_word) {
        expected.back().second = static_cast<std::size_t>(i);
      } else {
        expected.emplace_back(start, i);
        in_word = true;
      }
    }

    std::vector<std::pair<std::size_t, std::size_t>> got;
    WordSplitter words(text);
    for (std::string_view w; words.next(w);) {
      // The view must be exactly the bytes from from() to to().
      ASSERT_EQ(w, std::string_view(text).substr(words.from(), words.to() - words.from()));
      got.emplace_back(words.from(), words.to());
    }
    ASSERT_EQ(got, expected) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace kavori

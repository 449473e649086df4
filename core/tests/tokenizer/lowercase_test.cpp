/*
 * Checks to_lowercase_full against a table of UTF-8 inputs: ASCII, capital sigma becoming final ς
 * only at a word's end (also before punctuation, not when alone), İ expanding to i plus a
 * combining dot, ẞ lowering to ß, other scripts, and an ill-formed byte becoming U+FFFD.
 */
#include "tokenizer/lowercase.h"

#include <gtest/gtest.h>

#include <string>

namespace kavori {
namespace {

TEST(ToLowercaseFull, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case CASES[] = {
      {"empty", "", ""},
      {"ascii", "Hello, WORLD 42!", "hello, world 42!"},
      {"sigma at word end is final", "ΟΔΟΣ", "οδο\u03C2"},  // U+03C2 final sigma
      {"sigma inside a word", "ΣΟΦΙΑ ΟΣΟ", "\u03C3οφια ο\u03C3ο"},
      {"sigma at end before punctuation", "ΟΔΟΣ.", "οδο\u03C2."},
      {"lone capital sigma", "Σ", "σ"},
      {"capital dotted I", "İ", "i\xCC\x87"},
      {"capital dotted I in a word", "İSTANBUL", "i\xCC\x87stanbul"},
      {"german sharp s stays", "STRAẞE", "straße"},
      {"cyrillic", "МОСКВА", "москва"},
      {"already lower", "déjà vu", "déjà vu"},
      {"cjk untouched", "中文", "中文"},
      {"ill-formed byte replaced",
       std::string("A\xFF"
                   "B"),
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : CASES) {
    // Tags any failure with the case's name, since every case runs through the same assertion
    // line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lowercase_full(c.input), c.expected);
  }
}

}  // namespace
}  // namespace kavori

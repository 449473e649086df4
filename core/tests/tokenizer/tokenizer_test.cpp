/*
 * Tests the tokenizers, the stop-word lists and the tokenizer registry through their public calls.
 * Table cases pair a tokenizer with text and the exact tokens expected, each with its text, byte
 * offsets into the input and position. Other tests cover how stop filtering and stemming combine,
 * cloning, concurrent use from several threads, and the per-language stop lists. The registry
 * tests check fifty named built-ins, identifying each one's kind and language by dynamic_cast, and
 * check that registering a name replaces an entry only in that registry.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/mod.h"

namespace kavori {

// gtest calls this to print Token values in failure messages; it must sit in namespace kavori so
// that argument-dependent lookup finds it.
void PrintTo(const Token& t, std::ostream* os) {
  *os << "{\"" << t.text << "\", " << t.offset_from << ".." << t.offset_to << ", pos " << t.position
      << "}";
}

namespace {

// Lets expected tokens be written inline as {text, offset_from, offset_to, position}, the order
// PrintTo shows them in.
std::vector<Token> toks(std::initializer_list<Token> list) { return std::vector<Token>(list); }

// Turns the brace list into a span so that load_stop_words can build the set from it.
StopWordSet set_of(std::initializer_list<std::string_view> words) {
  return load_stop_words(std::span<const std::string_view>(words.begin(), words.size()));
}

TEST(Tokenizers, Table) {
  const SimpleTokenizer simple;
  const LowercaseTokenizer lower;
  const StopWordTokenizer stop_then(set_of({"then"}));
  const StopWordTokenizer stop_dont(set_of({"don't"}));
  const StemmerTokenizer en_stem(Language::English);
  const StemmerTokenizer ru_stem(Language::Russian);
  struct Case {
    const char* name;
    // A reference, so the tokenizers declared above must outlive CASES.
    const Tokenizer& tokenizer;
    std::string text;
    std::vector<Token> expected;
  };
  const Case CASES[] = {
      {"simple keeps words", simple, "Tea, then cake.",
       toks({{"Tea,", 0, 4, 0}, {"then", 5, 9, 1}, {"cake.", 10, 15, 2}})},
      {"lowercase strips", lower, "Tea, then cake.",
       toks({{"tea", 0, 4, 0}, {"then", 5, 9, 1}, {"cake", 10, 15, 2}})},
      {"stop words leave gaps", stop_then, "Tea, then cake.",
       toks({{"tea", 0, 4, 0}, {"cake", 10, 15, 2}})},
      {"repeated word gets its own offsets", simple, "la la",
       toks({{"la", 0, 2, 0}, {"la", 3, 5, 1}})},
      {"repeated word, lowercase", lower, "La la LA",
       toks({{"la", 0, 2, 0}, {"la", 3, 5, 1}, {"la", 6, 8, 2}})},
      {"runs of white space, leading and trailing", simple, " \t a \n\r\n  b\t ",
       toks({{"a", 3, 4, 0}, {"b", 10, 11, 1}})},
      {"no-break spaces separate", simple, "a\u00A0\u00A0b\u3000c",
       toks({{"a", 0, 1, 0}, {"b", 5, 6, 1}, {"c", 9, 10, 2}})},
      {"lone dash: simple token", simple, "a - b",
       toks({{"a", 0, 1, 0}, {"-", 2, 3, 1}, {"b", 4, 5, 2}})},
      {"lone dash: no lowercase token, no position", lower, "a - b",
       toks({{"a", 0, 1, 0}, {"b", 4, 5, 1}})},
      {"apostrophe and hyphen join parts", lower, "Don't well-known",
       toks({{"dont", 0, 5, 0}, {"wellknown", 6, 16, 1}})},
      {"digits around a point join", lower, "pi=3.14", toks({{"pi314", 0, 7, 0}})},
      {"offsets of the word, not the lowered text", lower, "İSTANBUL ok",
       toks({{"i\u0307stanbul", 0, 9, 0}, {"ok", 10, 12, 1}})},
      {"capital sigma inside a token", lower, "ΟΔΟΣ", toks({{"οδο\u03C3", 0, 8, 0}})},
      {"scripts kept", lower, "中文 Ελλάδα", toks({{"中文", 0, 6, 0}, {"ελλάδα", 7, 19, 1}})},
      {"stop word with apostrophe never matches", stop_dont, "don't", toks({{"dont", 0, 5, 0}})},
      {"english stems", en_stem, "Running cats, easily!",
       toks({{"run", 0, 7, 0}, {"cat", 8, 13, 1}, {"easili", 14, 21, 2}})},
      {"russian stems", ru_stem, "Книги читали", toks({{"книг", 0, 10, 0}, {"чита", 11, 23, 1}})},
      {"stemmer skips empty words", en_stem, "-- Cats", toks({{"cat", 3, 7, 0}})},
  };
  // Compares the whole token vectors, so text, both offsets and position must all match.
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tokenizer.tokenize(c.text), c.expected);
  }
}

// Stem-stop filtering tests each stem, not the surface word, against the list: "becomes" is kept
// as "becom" at position 2 with its source offsets 8..15. In the mixed case language() follows the
// first argument and the stop set matches the English list.
TEST(Tokenizers, StemStopComparesStems) {
  // "becomes" is an English stop word but its stem "becom" is not; "the" is both.
  const auto stop = StopWordTokenizer::new_(Language::English);
  const auto stem_stop = StemStopTokenizer::new_(Language::English, Language::English);
  ASSERT_TRUE(stop.stop_words().contains(std::string_view("becomes")));
  ASSERT_FALSE(stop.stop_words().contains(std::string_view("becom")));
  EXPECT_EQ(stop.tokenize("The sky becomes dark"), toks({{"sky", 4, 7, 1}, {"dark", 16, 20, 3}}));
  EXPECT_EQ(stem_stop.tokenize("The sky becomes dark"),
            toks({{"sky", 4, 7, 1}, {"becom", 8, 15, 2}, {"dark", 16, 20, 3}}));
  // Stop words of one language, stems of another.
  const auto mixed = StemStopTokenizer::new_(Language::German, Language::English);
  EXPECT_EQ(mixed.language(), Language::German);
  EXPECT_EQ(mixed.stop_words(), stop.stop_words());
}

// For each listed registry name, both empty input and input made only of white space, including
// U+00A0, must give no tokens.
TEST(Tokenizers, EmptyTextForEveryKind) {
  const auto registry = TokenizerRegistry::default_();
  for (const char* name : {"simple", "default", "english", "russian", "en_stop", "ru_stem_stop"}) {
    SCOPED_TRACE(name);
    const auto t = registry->get(name);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->tokenize("").empty());
    EXPECT_TRUE(t->tokenize(" \t\u00A0\n").empty());
  }
}

// The clone's stop set must equal the original's yet sit at a different address, so the copy owns
// its own set.
TEST(Tokenizers, CloneBoxCopiesFields) {
  const StemStopTokenizer original = StemStopTokenizer::new_(Language::Spanish, Language::Spanish);
  const auto copy = original.clone_box();
  const auto* typed = dynamic_cast<const StemStopTokenizer*>(copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->language(), Language::Spanish);
  EXPECT_EQ(typed->stop_words(), original.stop_words());
  EXPECT_NE(&typed->stop_words(), &original.stop_words());
  const std::string text = "Los niños corrían por las calles";
  EXPECT_EQ(copy->tokenize(text), original.tokenize(text));
}

// Four threads each tokenize 500 times and compare with a single-thread result; each thread adds
// its bool mismatch count to its own slot, so no counter is shared.
TEST(Tokenizers, StemmersAreSafeAcrossThreads) {
  const auto registry = TokenizerRegistry::default_();
  const auto tokenizer = registry->get("en_stem_stop");
  ASSERT_NE(tokenizer, nullptr);
  const std::string text = "Generations of running foxes jumped over sleeping dogs repeatedly";
  const auto expected = tokenizer->tokenize(text);
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) mismatches[t] += tokenizer->tokenize(text) != expected;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A loaded set as large as its list shows that loading dropped no word; unknown and empty codes
// give empty lists.
TEST(StopWords, Lists) {
  struct Case {
    std::string_view code;
    std::string_view member;
  };
  const Case CASES[] = {{"en", "the"}, {"de", "und"}, {"fr", "le"},  {"ru", "и"},
                        {"es", "el"},  {"fi", "ja"},  {"el", "και"}, {"hu", "és"},
                        {"it", "il"},  {"no", "og"},  {"pt", "que"}, {"ro", "sau"}};
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.code);
    const auto list = stop_word_list(c.code);
    EXPECT_GT(list.size(), 100u);
    const auto set = load_stop_words(list);
    EXPECT_EQ(set.size(), list.size());  // no word lost
    EXPECT_TRUE(set.contains(c.member));
  }
  EXPECT_TRUE(stop_word_list("xx").empty());
  EXPECT_TRUE(stop_word_list("").empty());
  EXPECT_EQ(load_stop_words(Language::Russian), load_stop_words(stop_word_list("ru")));
}

// Matching is on exact bytes, so "A" survives the stop word "a", and kept tokens keep their
// positions 1 and 2 rather than being renumbered.
TEST(StopWords, FilterKeepsOrderOffsetsAndPositions) {
  auto filtered = apply_stop_filter(
      toks({{"a", 0, 1, 0}, {"b", 2, 3, 1}, {"A", 4, 5, 2}, {"c", 6, 7, 3}, {"a", 8, 9, 4}}),
      set_of({"a", "c"}));
  EXPECT_EQ(filtered, toks({{"b", 2, 3, 1}, {"A", 4, 5, 2}}));  // exact bytes: "A" stays
  EXPECT_TRUE(apply_stop_filter({}, set_of({"a"})).empty());
  EXPECT_EQ(apply_stop_filter(toks({{"a", 0, 1, 0}}), StopWordSet()), toks({{"a", 0, 1, 0}}));
}

// Counts: 4 general names, 18 languages with two stem names each (36), 5 stop and 5 stem-stop
// tokenizers, 50 in all.
TEST(TokenizerRegistry, HoldsTheFiftyBuiltIns) {
  enum class Kind { Simple, Lowercase, Stemmer, Stop, StemStop };
  struct Entry {
    std::string_view name;
    Kind kind;
    Language language;
  };
  std::vector<Entry> entries = {{"default", Kind::Lowercase, Language::English},
                                {"simple", Kind::Simple, Language::English},
                                {"lowercase", Kind::Lowercase, Language::English},
                                {"raw", Kind::Simple, Language::English}};
  const std::pair<std::string_view, std::string_view> STEM_NAMES[] = {
      {"ar_stem", "arabic"},   {"da_stem", "danish"},    {"nl_stem", "dutch"},
      {"en_stem", "english"},  {"fi_stem", "finnish"},   {"fr_stem", "french"},
      {"de_stem", "german"},   {"el_stem", "greek"},     {"hu_stem", "hungarian"},
      {"it_stem", "italian"},  {"no_stem", "norwegian"}, {"pt_stem", "portuguese"},
      {"ro_stem", "romanian"}, {"ru_stem", "russian"},   {"es_stem", "spanish"},
      {"sv_stem", "swedish"},  {"ta_stem", "tamil"},     {"tr_stem", "turkish"}};
  for (std::size_t i = 0; i < std::size(STEM_NAMES); ++i) {  // in the enumeration's order
    // Casting the index to Language makes entry i expect the i-th enumerator, so en_stem at index
    // 3 must report the fourth language.
    const auto lang = static_cast<Language>(i);
    entries.push_back({STEM_NAMES[i].first, Kind::Stemmer, lang});
    entries.push_back({STEM_NAMES[i].second, Kind::Stemmer, lang});
  }
  entries.push_back({"en_stop", Kind::Stop, Language::English});
  entries.push_back({"de_stop", Kind::Stop, Language::German});
  entries.push_back({"fr_stop", Kind::Stop, Language::French});
  entries.push_back({"ru_stop", Kind::Stop, Language::Russian});
  entries.push_back({"es_stop", Kind::Stop, Language::Spanish});
  entries.push_back({"en_stem_stop", Kind::StemStop, Language::English});
  entries.push_back({"de_stem_stop", Kind::StemStop, Language::German});
  entries.push_back({"fr_stem_stop", Kind::StemStop, Language::French});
  entries.push_back({"ru_stem_stop", Kind::StemStop, Language::Russian});
  entries.push_back({"es_stem_stop", Kind::StemStop, Language::Spanish});
  ASSERT_EQ(entries.size(), 50u);

  const TokenizerRegistry registry;
  EXPECT_EQ(registry.size(), 50u);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    const auto t = registry.get(e.name);
    ASSERT_NE(t, nullptr);
    switch (e.kind) {
      case Kind::Simple:
        EXPECT_NE(dynamic_cast<const SimpleTokenizer*>(t.get()), nullptr);
        break;
      case Kind::Lowercase:
        EXPECT_NE(dynamic_cast<const LowercaseTokenizer*>(t.get()), nullptr);
        break;
      case Kind::Stemmer: {
        const auto* s = dynamic_cast<const StemmerTokenizer*>(t.get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->language(), e.language);
        break;
      }
      case Kind::Stop: {
        const auto* s = dynamic_cast<const StopWordTokenizer*>(t.get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->stop_words(), load_stop_words(e.language));
        break;
      }
      case Kind::StemStop: {
        const auto* s = dynamic_cast<const StemStopTokenizer*>(t.get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->language(), e.language);
        EXPECT_EQ(s->stop_words(), load_stop_words(e.language));
        break;
      }
    }
  }
  // Lookup is by exact, case-sensitive name, with no prefix or suffix matching.
  EXPECT_EQ(registry.get("en_stem_stop_x"), nullptr);
  EXPECT_EQ(registry.get("Default"), nullptr);
}

TEST(TokenizerRegistry, RegisterReplaces) {
  TokenizerRegistry registry;
  // Registering an existing name replaces its tokenizer and leaves the count at 50; the raw token
  // "A," shows the simple tokenizer is now used.
  registry.register_("default", SimpleTokenizer());
  EXPECT_EQ(registry.size(), 50u);
  EXPECT_EQ(registry.get("default")->tokenize("A,")[0].text, "A,");
  registry.register_("mine", StemmerTokenizer(Language::French));
  EXPECT_EQ(registry.size(), 51u);
  const auto mine = registry.get("mine");
  const auto* s = dynamic_cast<const StemmerTokenizer*>(mine.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->language(), Language::French);
  // Each registry has its own map: the built-in tokenizers are shared, the names are not.
  EXPECT_NE(TokenizerRegistry::default_(), TokenizerRegistry::default_());
  // A fresh registry still has the built-in "default", which lowercases and strips "A," to "a",
  // and knows nothing of "mine".
  TokenizerRegistry other;
  EXPECT_EQ(other.size(), 50u);
  EXPECT_EQ(other.get("default")->tokenize("A,")[0].text, "a");
  EXPECT_EQ(other.get("mine"), nullptr);
}

}  // namespace
}  // namespace kavori

#include "tokenizer/mod.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "tokenizer/words.h"

namespace kavori {
namespace {

// The number of words of `text`, an upper bound on its tokens. Counting first lets the token
// list be allocated once: growing it by doubling moved every token up to twice and, for long
// texts, touched twice the fresh memory (page faults dominated the time of 64 KiB texts).
std::size_t count_words(std::string_view text) {
  WordSplitter words(text);
  std::size_t n = 0;
  for (std::string_view word; words.next(word);) ++n;
  return n;
}

// Lower-cased tokens, optionally stemmed. Positions count only words that normalise to
// something; the stem is not tested for emptiness.
std::vector<Token> lowercase_tokens(std::string_view text, const Language* stem_language) {
  std::vector<Token> tokens;
  tokens.reserve(count_words(text));
  WordSplitter words(text);
  std::string normalized;
  std::uint32_t position = 0;
  for (std::string_view word; words.next(word);) {
    if (stem_language == nullptr) {
      // Normalise straight into the token, saving a copy; drop it again if nothing is left.
      Token& token = tokens.emplace_back();
      normalize_token_into(word, token.text);
      if (token.text.empty()) {
        tokens.pop_back();
        continue;
      }
      token.offset_from = words.from();
      token.offset_to = words.to();
      token.position = position++;
      continue;
    }
    normalize_token_into(word, normalized);
    if (normalized.empty()) continue;
    Token& token = tokens.emplace_back();
    stem_into(*stem_language, normalized, token.text);
    token.offset_from = words.from();
    token.offset_to = words.to();
    token.position = position++;
  }
  return tokens;
}

}  // namespace

std::vector<Token> SimpleTokenizer::tokenize(std::string_view text) const {
  std::vector<Token> tokens;
  tokens.reserve(count_words(text));
  WordSplitter words(text);
  std::uint32_t position = 0;
  for (std::string_view word; words.next(word);) {
    tokens.push_back(Token{std::string(word), words.from(), words.to(), position++});
  }
  return tokens;
}

std::unique_ptr<Tokenizer> SimpleTokenizer::clone_box() const {
  return std::make_unique<SimpleTokenizer>(*this);
}

std::vector<Token> LowercaseTokenizer::tokenize(std::string_view text) const {
  return lowercase_tokens(text, nullptr);
}

std::unique_ptr<Tokenizer> LowercaseTokenizer::clone_box() const {
  return std::make_unique<LowercaseTokenizer>(*this);
}

std::vector<Token> StemmerTokenizer::tokenize(std::string_view text) const {
  return lowercase_tokens(text, &language_);
}

std::unique_ptr<Tokenizer> StemmerTokenizer::clone_box() const {
  return std::make_unique<StemmerTokenizer>(*this);
}

StopWordTokenizer StopWordTokenizer::new_(Language language) {
  return StopWordTokenizer(load_stop_words(language));
}

std::vector<Token> StopWordTokenizer::tokenize(std::string_view text) const {
  return apply_stop_filter(lowercase_tokens(text, nullptr), stop_words_);
}

std::unique_ptr<Tokenizer> StopWordTokenizer::clone_box() const {
  return std::make_unique<StopWordTokenizer>(*this);
}

StemStopTokenizer StemStopTokenizer::new_(Language stem_language, Language stop_language) {
  return StemStopTokenizer(load_stop_words(stop_language), stem_language);
}

std::vector<Token> StemStopTokenizer::tokenize(std::string_view text) const {
  return apply_stop_filter(lowercase_tokens(text, &language_), stop_words_);
}

std::unique_ptr<Tokenizer> StemStopTokenizer::clone_box() const {
  return std::make_unique<StemStopTokenizer>(*this);
}

namespace {

struct BuiltIn {
  std::string_view name;
  std::shared_ptr<const Tokenizer> tokenizer;
};

// The 50 built-in tokenizers in their order of registration, built once per process: they
// are immutable, so every registry shares them (a stemmer and stop-word list cost far more to
// build than the registry's own map).
std::vector<BuiltIn> make_built_ins() {
  std::vector<BuiltIn> all;
  auto add = [&all]<class T>(std::string_view name, T tokenizer) {
    all.push_back(BuiltIn{name, std::make_shared<const T>(std::move(tokenizer))});
  };

  add("default", LowercaseTokenizer());
  add("simple", SimpleTokenizer());
  add("lowercase", LowercaseTokenizer());
  add("raw", SimpleTokenizer());

  struct StemNames {
    Language language;
    std::string_view short_name;
    std::string_view long_name;
  };
  constexpr std::array<StemNames, NUM_LANGUAGES> STEMMERS = {{
      {Language::English, "en_stem", "english"},
      {Language::Arabic, "ar_stem", "arabic"},
      {Language::Danish, "da_stem", "danish"},
      {Language::Dutch, "nl_stem", "dutch"},
      {Language::Finnish, "fi_stem", "finnish"},
      {Language::French, "fr_stem", "french"},
      {Language::German, "de_stem", "german"},
      {Language::Greek, "el_stem", "greek"},
      {Language::Hungarian, "hu_stem", "hungarian"},
      {Language::Italian, "it_stem", "italian"},
      {Language::Norwegian, "no_stem", "norwegian"},
      {Language::Portuguese, "pt_stem", "portuguese"},
      {Language::Romanian, "ro_stem", "romanian"},
      {Language::Russian, "ru_stem", "russian"},
      {Language::Spanish, "es_stem", "spanish"},
      {Language::Swedish, "sv_stem", "swedish"},
      {Language::Tamil, "ta_stem", "tamil"},
      {Language::Turkish, "tr_stem", "turkish"},
  }};
  for (const auto& s : STEMMERS) {
    add(s.short_name, StemmerTokenizer(s.language));
    add(s.long_name, StemmerTokenizer(s.language));
  }

  struct StopNames {
    Language language;
    std::string_view stop_name;
    std::string_view stem_stop_name;
  };
  constexpr std::array<StopNames, 5> STOPS = {{
      {Language::English, "en_stop", "en_stem_stop"},
      {Language::German, "de_stop", "de_stem_stop"},
      {Language::French, "fr_stop", "fr_stem_stop"},
      {Language::Russian, "ru_stop", "ru_stem_stop"},
      {Language::Spanish, "es_stop", "es_stem_stop"},
  }};
  for (const auto& s : STOPS) add(s.stop_name, StopWordTokenizer::new_(s.language));
  for (const auto& s : STOPS) {
    add(s.stem_stop_name, StemStopTokenizer::new_(s.language, s.language));
  }
  return all;
}

const std::vector<BuiltIn>& built_ins() {
  static const std::vector<BuiltIn> all = make_built_ins();
  return all;
}

}  // namespace

TokenizerRegistry::TokenizerRegistry() {
  for (const BuiltIn& b : built_ins()) register_shared(b.name, b.tokenizer);
}

std::shared_ptr<TokenizerRegistry> TokenizerRegistry::default_() {
  return std::make_shared<TokenizerRegistry>();
}

void TokenizerRegistry::register_(std::string_view name, std::unique_ptr<Tokenizer> tokenizer) {
  register_shared(name, std::shared_ptr<const Tokenizer>(std::move(tokenizer)));
}

void TokenizerRegistry::register_shared(std::string_view name,
                                        std::shared_ptr<const Tokenizer> tokenizer) {
  std::shared_ptr<const Tokenizer> previous;
  {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = tokenizers_.try_emplace(std::string(name), nullptr);
    previous = std::exchange(it->second, std::move(tokenizer));
    (void)inserted;
  }
  // `previous` (the tokenizer the name held before, if any) is dropped here, outside the lock.
}

std::unique_ptr<Tokenizer> TokenizerRegistry::get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = tokenizers_.find(name);
  if (it == tokenizers_.end() || it->second == nullptr) return nullptr;
  return it->second->clone_box();
}

std::size_t TokenizerRegistry::size() const {
  std::shared_lock lock(mutex_);
  return tokenizers_.size();
}

}  // namespace kavori

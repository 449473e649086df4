#pragma once
// Off the read path: the registry, held by every Index (Index::tokenizers()); no query reaches it.
// Tokenizers and the tokenizer registry.
//
// A tokenizer turns a text into its tokens: the words of the text (runs of characters without
// the White_Space property, see words.h), each with its byte offsets in the text and its
// position, possibly lower-cased, stemmed and filtered against stop words. Tokenizers are
// immutable once built, so one may be used from any number of threads at once.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/language.h"
#include "tokenizer/stop_words.h"
#include "tokenizer/token.h"
#include "util/siphash.h"

namespace kavori {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // The tokens of `text` (UTF-8), in text order.
  [[nodiscard]] virtual std::vector<Token> tokenize(std::string_view text) const = 0;
  // A new owned copy: the same kind with equal fields.
  [[nodiscard]] virtual std::unique_ptr<Tokenizer> clone_box() const = 0;
};

// Every word is a token, unchanged; positions count all words.
class SimpleTokenizer final : public Tokenizer {
 public:
  [[nodiscard]] std::vector<Token> tokenize(std::string_view text) const override;
  [[nodiscard]] std::unique_ptr<Tokenizer> clone_box() const override;
};

// Each word normalised (letters and digits kept, lower-cased); a word that normalises to
// nothing gives no token and uses no position.
class LowercaseTokenizer final : public Tokenizer {
 public:
  [[nodiscard]] std::vector<Token> tokenize(std::string_view text) const override;
  [[nodiscard]] std::unique_ptr<Tokenizer> clone_box() const override;
};

// As LowercaseTokenizer, then each token's text is replaced by its Snowball stem (which may
// be empty; the token is kept).
class StemmerTokenizer final : public Tokenizer {
 public:
  explicit StemmerTokenizer(Language language) : language_(language) {}
  [[nodiscard]] std::vector<Token> tokenize(std::string_view text) const override;
  [[nodiscard]] std::unique_ptr<Tokenizer> clone_box() const override;
  [[nodiscard]] Language language() const { return language_; }

 private:
  Language language_;
};

// The tokens of LowercaseTokenizer without the stop words.
class StopWordTokenizer final : public Tokenizer {
 public:
  explicit StopWordTokenizer(StopWordSet stop_words) : stop_words_(std::move(stop_words)) {}
  // The stop words of `language`'s list.
  [[nodiscard]] static StopWordTokenizer new_(Language language);
  [[nodiscard]] std::vector<Token> tokenize(std::string_view text) const override;
  [[nodiscard]] std::unique_ptr<Tokenizer> clone_box() const override;
  [[nodiscard]] const StopWordSet& stop_words() const { return stop_words_; }

 private:
  StopWordSet stop_words_;
};

// The tokens of StemmerTokenizer without those whose stem is a stop word (the list itself is
// not stemmed).
class StemStopTokenizer final : public Tokenizer {
 public:
  StemStopTokenizer(StopWordSet stop_words, Language language)
      : stop_words_(std::move(stop_words)), language_(language) {}
  // Stems in `stem_language`, with the stop words of `stop_language`'s list.
  [[nodiscard]] static StemStopTokenizer new_(Language stem_language, Language stop_language);
  [[nodiscard]] std::vector<Token> tokenize(std::string_view text) const override;
  [[nodiscard]] std::unique_ptr<Tokenizer> clone_box() const override;
  [[nodiscard]] const StopWordSet& stop_words() const { return stop_words_; }
  [[nodiscard]] Language language() const { return language_; }

 private:
  StopWordSet stop_words_;
  Language language_;
};

// Tokenizers by name. A new registry holds the 50 built-in tokenizers: "default", "simple",
// "lowercase", "raw"; a stemmer per language under a short and a long name ("en_stem",
// "english", ...); "en_stop", "de_stop", "fr_stop", "ru_stop", "es_stop"; and
// "en_stem_stop", "de_stem_stop", "fr_stem_stop", "ru_stem_stop", "es_stem_stop".
//
// The built-in tokenizers are built once per process and shared by every registry (they are
// immutable); each registry still holds its own map of the 50 names, filled when it is made.
//
// Thread-safe: registration takes the lock for writing, the read-only operations for
// reading.
class TokenizerRegistry {
 public:
  // Builds the registry with the built-in tokenizers.
  TokenizerRegistry();
  TokenizerRegistry(const TokenizerRegistry&) = delete;
  TokenizerRegistry& operator=(const TokenizerRegistry&) = delete;

  // The same as a new registry, shared.
  [[nodiscard]] static std::shared_ptr<TokenizerRegistry> default_();

  // Stores `tokenizer` under a copy of `name`, dropping any tokenizer the name held before.
  void register_(std::string_view name, std::unique_ptr<Tokenizer> tokenizer);
  template <class T>
  void register_(std::string_view name, T tokenizer) {
    register_(name, std::unique_ptr<Tokenizer>(std::make_unique<T>(std::move(tokenizer))));
  }

  // A copy of the tokenizer registered under `name`, or null.
  [[nodiscard]] std::unique_ptr<Tokenizer> get(std::string_view name) const;
  // The number of registered names.
  [[nodiscard]] std::size_t size() const;

 private:
  void register_shared(std::string_view name, std::shared_ptr<const Tokenizer> tokenizer);

  mutable std::shared_mutex mutex_;
  // guarded by mutex_
  std::unordered_map<std::string, std::shared_ptr<const Tokenizer>, SeededStringHash,
                     std::equal_to<>>
      tokenizers_;
};

}  // namespace kavori

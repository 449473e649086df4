#include "tokenizer/language.h"

#include <libstemmer.h>

#include <climits>
#include <memory>

namespace kavori {
namespace {

struct LanguageInfo {
  std::string_view name;
  std::string_view iso;
};

// In the order of the enumeration.
constexpr std::array<LanguageInfo, NUM_LANGUAGES> LANGUAGES = {{
    {"arabic", "ar"},
    {"danish", "da"},
    {"dutch", "nl"},
    {"english", "en"},
    {"finnish", "fi"},
    {"french", "fr"},
    {"german", "de"},
    {"greek", "el"},
    {"hungarian", "hu"},
    {"italian", "it"},
    {"norwegian", "no"},
    {"portuguese", "pt"},
    {"romanian", "ro"},
    {"russian", "ru"},
    {"spanish", "es"},
    {"swedish", "sv"},
    {"tamil", "ta"},
    {"turkish", "tr"},
}};

struct StemmerDelete {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};
using StemmerPtr = std::unique_ptr<sb_stemmer, StemmerDelete>;

// A Snowball stemmer keeps its working state inside the object, so one may not be shared
// between threads; tokenizers are shared, hence one set of stemmers per thread.
sb_stemmer* thread_stemmer(Language language) {
  thread_local std::array<StemmerPtr, NUM_LANGUAGES> stemmers;
  const auto i = static_cast<std::size_t>(language);
  if (i >= NUM_LANGUAGES) return nullptr;
  auto& slot = stemmers[i];
  if (!slot) slot.reset(sb_stemmer_new(std::string(LANGUAGES[i].name).c_str(), "UTF_8"));
  return slot.get();
}

}  // namespace

std::string_view language_name(Language language) {
  const auto i = static_cast<std::size_t>(language);
  return i < NUM_LANGUAGES ? LANGUAGES[i].name : std::string_view();
}

std::string_view iso_code(Language language) {
  const auto i = static_cast<std::size_t>(language);
  return i < NUM_LANGUAGES ? LANGUAGES[i].iso : std::string_view();
}

void stem_into(Language language, std::string_view word, std::string& out) {
  out.clear();
  sb_stemmer* stemmer = word.size() <= INT_MAX ? thread_stemmer(language) : nullptr;
  if (stemmer != nullptr) {
    const sb_symbol* stemmed = sb_stemmer_stem(
        stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (stemmed != nullptr) {
      out.assign(reinterpret_cast<const char*>(stemmed),
                 static_cast<std::size_t>(sb_stemmer_length(stemmer)));
      return;
    }
  }
  out.assign(word);
}

std::string stem(Language language, std::string_view word) {
  std::string out;
  stem_into(language, word, out);
  return out;
}

}  // namespace kavori

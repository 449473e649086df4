#include "tokenizer/language.h"

#include <libstemmer.h>

#include <climits>
#include <memory>
#include <string>

#include "util/idle_objects.h"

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

// A Snowball stemmer keeps its working state inside the object, so one may not be used by two
// threads at once; tokenizers are shared, hence idle stemmers per language, from which each
// stemming call takes one (or makes one) and to which it gives it back.
constinit std::array<IdleObjects<sb_stemmer, StemmerDelete>, NUM_LANGUAGES> idle_stemmers;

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
  const auto i = static_cast<std::size_t>(language);
  if (i < NUM_LANGUAGES && word.size() <= INT_MAX) {
    StemmerPtr stemmer = idle_stemmers[i].take();
    if (!stemmer) {
      stemmer.reset(sb_stemmer_new(std::string(LANGUAGES[i].name).c_str(), "UTF_8"));
    }
    if (stemmer) {
      const sb_symbol* stemmed =
          sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                          static_cast<int>(word.size()));
      if (stemmed != nullptr) {
        out.assign(reinterpret_cast<const char*>(stemmed),
                   static_cast<std::size_t>(sb_stemmer_length(stemmer.get())));
      }
      idle_stemmers[i].give_back(std::move(stemmer));
      if (stemmed != nullptr) return;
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

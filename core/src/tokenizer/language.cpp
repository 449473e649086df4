#include "tokenizer/language.h"

#include <libstemmer.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// threads at once; tokenizers are shared, hence a pool of idle stemmers per language from which
// each stemming call takes one and to which it gives it back. (Not thread_local objects: with
// mingw-w64 the destructors of thread_local objects run after the thread's emulated TLS block
// is freed, so a thread's stemmers were deleted through freed memory on Windows.) The pool
// holds as many stemmers per language as threads have stemmed at once; all go at exit.
class StemmerPool {
 public:
  StemmerPtr take(std::size_t i) {
    {
      std::lock_guard lock(mutex_);
      auto& idle = idle_[i];
      if (!idle.empty()) {
        StemmerPtr s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return StemmerPtr(sb_stemmer_new(std::string(LANGUAGES[i].name).c_str(), "UTF_8"));
  }
  void give_back(std::size_t i, StemmerPtr s) {
    if (!s) return;
    std::lock_guard lock(mutex_);
    idle_[i].push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::array<std::vector<StemmerPtr>, NUM_LANGUAGES> idle_;
};

StemmerPool& stemmer_pool() {
  static StemmerPool pool;
  return pool;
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
  const auto i = static_cast<std::size_t>(language);
  if (i < NUM_LANGUAGES && word.size() <= INT_MAX) {
    StemmerPtr stemmer = stemmer_pool().take(i);
    if (stemmer) {
      const sb_symbol* stemmed =
          sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                          static_cast<int>(word.size()));
      if (stemmed != nullptr) {
        out.assign(reinterpret_cast<const char*>(stemmed),
                   static_cast<std::size_t>(sb_stemmer_length(stemmer.get())));
      }
      stemmer_pool().give_back(i, std::move(stemmer));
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

// Throughput of the tokenizers on generated prose (bytes of input per second).

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <string_view>

#include "tokenizer/mod.h"

namespace kavori {
namespace {

// Deterministic prose: common words, some capitalised, with commas and full stops.
std::string english_text(std::size_t bytes) {
  static constexpr std::string_view WORDS[] = {
      "the",      "of",        "and",        "to",    "in",      "a",       "is",        "that",
      "for",      "it",        "as",         "was",   "with",    "be",      "by",        "on",
      "not",      "he",        "this",       "are",   "or",      "search",  "index",     "segment",
      "document", "retrieval", "ranking",    "query", "running", "quickly", "between",   "through",
      "however",  "people",    "government", "1999",  "3.14",    "don't",   "well-known"};
  // The seed is fixed, so every run gives the same text, and the text for a smaller size is a
  // prefix of a larger one's.
  std::mt19937 rng(7);
  std::string text;
  // The loop stops only once the text reaches `bytes`, so it can overshoot by up to one word and
  // its separator; the slack covers that without a reallocation.
  text.reserve(bytes + 32);
  bool sentence_start = true;
  while (text.size() < bytes) {
    std::string word(WORDS[rng() % std::size(WORDS)]);
    // Only words that begin with an ASCII lowercase letter are capitalised; "1999" and "3.14" stay
    // as they are.
    if (sentence_start && word[0] >= 'a' && word[0] <= 'z') word[0] = char(word[0] - 32);
    text += word;
    // Of the 16 outcomes, one ends the sentence with a full stop and capitalises the next word,
    // one adds a comma, and the other 14 add a space.
    const unsigned r = rng() % 16;
    sentence_start = r == 0;
    text += r == 0 ? ". " : r == 1 ? ", " : " ";
  }
  return text;
}

// The words are UTF-8 Cyrillic, so the byte count is larger than the character count; there is no
// sentence capitalisation, and about one word in 12 is followed by a comma.
std::string russian_text(std::size_t bytes) {
  static constexpr std::string_view WORDS[] = {
      "и",      "в",       "не",    "на",      "книги", "читали", "поиск",   "документ",
      "Москва", "человек", "время", "говорил", "дело",  "жизнь",  "которые", "работа"};
  std::mt19937 rng(11);
  std::string text;
  while (text.size() < bytes) {
    text += WORDS[rng() % std::size(WORDS)];
    text += rng() % 12 == 0 ? ", " : " ";
  }
  return text;
}

void run(benchmark::State& state, const Tokenizer& tokenizer, const std::string& text) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto out = tokenizer.tokenize(text);
    tokens += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The throughput counts bytes of input text, so results for different sizes compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // kIsRate divides the token total summed over all iterations by the elapsed time, giving tokens
  // per second.
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// Texts of the benchmark's argument size, made once per size.
const std::string& english(benchmark::State& state) {
  // There is one text per size, kept for the whole process, so repeated runs of a benchmark do not
  // rebuild it; an empty entry means the text is not built yet.
  static std::map<int64_t, std::string> texts;
  auto& t = texts[state.range(0)];
  if (t.empty()) t = english_text(static_cast<std::size_t>(state.range(0)));
  return t;
}

const std::string& russian(benchmark::State& state) {
  static std::map<int64_t, std::string> texts;
  auto& t = texts[state.range(0)];
  if (t.empty()) t = russian_text(static_cast<std::size_t>(state.range(0)));
  return t;
}

void BM_DefaultEnglish(benchmark::State& state) {
  run(state, LowercaseTokenizer(), english(state));
}
void BM_SimpleEnglish(benchmark::State& state) { run(state, SimpleTokenizer(), english(state)); }
void BM_StemStopEnglish(benchmark::State& state) {
  run(state, StemStopTokenizer::new_(Language::English, Language::English), english(state));
}
void BM_DefaultRussian(benchmark::State& state) {
  run(state, LowercaseTokenizer(), russian(state));
}
void BM_StemRussian(benchmark::State& state) {
  run(state, StemmerTokenizer(Language::Russian), russian(state));
}
void BM_RegistryDefault(benchmark::State& state) {
  // Times only obtaining the default registry; nothing is tokenized.
  for (auto _ : state) benchmark::DoNotOptimize(TokenizerRegistry::default_());
}

// A short field, a long article, a whole book.
#define KV_TEXT_SIZES Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)
// Each text benchmark runs at 4 KiB, 64 KiB and 1 MiB of input.
BENCHMARK(BM_DefaultEnglish)->KV_TEXT_SIZES;
BENCHMARK(BM_SimpleEnglish)->KV_TEXT_SIZES;
BENCHMARK(BM_StemStopEnglish)->KV_TEXT_SIZES;
BENCHMARK(BM_DefaultRussian)->KV_TEXT_SIZES;
BENCHMARK(BM_StemRussian)->KV_TEXT_SIZES;
// Reported in microseconds rather than the default nanoseconds.
BENCHMARK(BM_RegistryDefault)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavori

BENCHMARK_MAIN();

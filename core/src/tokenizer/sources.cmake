target_sources(kavori-core PRIVATE
  src/tokenizer/lowercase.cpp
  src/tokenizer/words.cpp
  src/tokenizer/language.cpp
  src/tokenizer/stop_words.cpp
  src/tokenizer/data/stopwords_iso.cpp
  src/tokenizer/mod.cpp
)

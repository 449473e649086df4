target_sources(kavori-core PRIVATE
  src/tokenizer/lowercase.cpp
)

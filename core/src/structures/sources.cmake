target_sources(kavori-core PRIVATE
  src/structures/decompress.cpp
  src/structures/postings/posting.cpp
  src/structures/sstable.cpp
)

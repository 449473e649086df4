target_sources(kavori-core PRIVATE
  src/structures/block_cache.cpp
  src/structures/decompress.cpp
  src/structures/postings/posting.cpp
  src/structures/sstable.cpp
)

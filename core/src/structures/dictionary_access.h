#pragma once
// A reader's dictionary as one decompression uses it: its digest, taken on first use.
// Internal to the decompression files (structures/decompress*.cpp, decode_context.cpp).

#include <cstdint>

#include "error.h"
#include "structures/decompress.h"

struct ZSTD_DDict_s;

namespace kavori {

// What one decompression uses of a dictionary: a digest, or nothing (no dictionary, or an
// empty one, which loads nothing).
struct DictionaryUse {
  const ZSTD_DDict_s* ddict = nullptr;
  std::uint64_t ddict_id = 0;  // never 0 when ddict is set, never the same for two digests
};

struct DictionaryAccess {
  // The dictionary's digest, made on the first call that needs it. A dictionary whose bytes
  // do not load fails every call the same way (kind Other, zstd's name for a damaged
  // dictionary: "Dictionary is corrupted"). When memory runs short while it is made:
  // std::bad_alloc, and nothing is kept, so that the next call makes it again.
  static IoResult<DictionaryUse> prepare(const DecompressionDictionary& dictionary);
};

}  // namespace kavori

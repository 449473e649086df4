#include "structures/block_cache.h"

#include <span>

namespace kavori {

IoResult<Block> read_block(const FileSlice& data, std::uint64_t start, std::uint64_t end,
                           const DecompressionDictionary* dictionary) {
  // The compressed bytes live only until they are decompressed.
  thread_local ScratchBuffer scratch;
  std::span<const std::uint8_t> compressed;
  KV_TRY(data.read_range_into(start, end, [&](std::size_t n) {
    std::uint8_t* out = scratch.reserve(n);
    compressed = std::span<const std::uint8_t>(out, n);
    return out;
  }));
  auto plain = dictionary != nullptr ? decompress_with_dictionary(compressed, *dictionary)
                                     : decompress(compressed);
  if (!plain) return std::unexpected(std::move(plain).error());
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*plain));
}

}  // namespace kavori

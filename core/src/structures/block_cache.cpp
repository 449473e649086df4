#include "structures/block_cache.h"

#include <span>

namespace kavori {

BlockRead read_block(const FileSlice& data, std::uint64_t start, std::uint64_t end,
                     const DecompressionDictionary* dictionary, std::size_t limit) {
  // The compressed bytes live only until they are decompressed.
  ScratchLease scratch;
  std::span<const std::uint8_t> compressed;
  IoStatus read = data.read_range_into(start, end, [&](std::size_t n) {
    std::uint8_t* out = scratch.reserve(n);
    compressed = std::span<const std::uint8_t>(out, n);
    return out;
  });
  if (!read) return BlockRead{std::unexpected(std::move(read).error()), false};
  auto plain = detail::decompress_limited(compressed, dictionary, limit);
  // A failed decompression recurs on every read of these bytes: a shortage of memory is
  // thrown, never returned.
  if (!plain) return BlockRead{std::unexpected(std::move(plain).error()), true};
  return BlockRead{std::make_shared<const std::vector<std::uint8_t>>(std::move(*plain)), false};
}

}  // namespace kavori

// Block decompression of arbitrary bytes, with and without a dictionary: the content or an
// error, never a fault; the output grows only as content arrives, whatever a frame header
// announces.
//
// Input: the compressed bytes, then optionally PART_SEPARATOR and a dictionary (zstd's
// format or raw content) for a second decompression with it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "structures/decompress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = kavori::fuzz::split_parts({data, size}, 2);
  auto plain = kavori::decompress(parts[0]);
  if (!plain) {
    kavori::fuzz::check(plain.error().kind == kavori::IoErrorKind::Other,
                        "decompression without a dictionary fails with kind Other");
  }
  if (parts.size() > 1) {
    const kavori::DecompressionDictionary dictionary(
        std::vector<std::uint8_t>(parts[1].begin(), parts[1].end()));
    auto with = kavori::decompress_with_dictionary(parts[0], dictionary);
    // A second use goes through the prepared dictionary. On damaged frames the two may
    // disagree on what is damage: zstd (1.5.4) can reject a frame on the first decompression
    // after a dictionary is referenced and accept it on later ones, its own one-shot
    // ZSTD_decompress_usingDDict included. Content that both accept must agree.
    auto again = kavori::decompress_with_dictionary(parts[0], dictionary);
    kavori::fuzz::check(!with || !again || *with == *again,
                        "a prepared dictionary decodes the same way every time");
  }
  return 0;
}

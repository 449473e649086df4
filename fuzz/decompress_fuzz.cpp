// Block decompression of arbitrary bytes, with and without a dictionary: the content or an
// error, never a fault; the output grows only as content arrives, whatever a frame header
// announces; and the answer is the same every time.
//
// Input: the compressed bytes, then optionally PART_SEPARATOR and a dictionary (zstd's
// format or raw content) for a second decompression with it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "structures/decompress.h"

namespace {

using Result = kavori::IoResult<std::vector<std::uint8_t>>;

bool same(const Result& a, const Result& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a.has_value()) return *a == *b;
  return a.error().kind == b.error().kind && a.error().message == b.error().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = kavori::fuzz::split_parts({data, size}, 2);
  auto plain = kavori::decompress(parts[0]);
  if (!plain) {
    kavori::fuzz::check(plain.error().kind == kavori::IoErrorKind::Other ||
                            plain.error().kind == kavori::IoErrorKind::InvalidData,
                        "decompression without a dictionary fails with kind Other, or "
                        "InvalidData past the output limit");
  }
  kavori::fuzz::check(same(plain, kavori::decompress(parts[0])),
                      "decompression gives the same answer every time");
  if (parts.size() > 1) {
    const kavori::DecompressionDictionary dictionary(
        std::vector<std::uint8_t>(parts[1].begin(), parts[1].end()));
    // The first use digests the dictionary; the second goes through the digest, after the
    // thread's context has decoded other frames.
    auto with = kavori::decompress_with_dictionary(parts[0], dictionary);
    auto again = kavori::decompress_with_dictionary(parts[0], dictionary);
    kavori::fuzz::check(same(with, again), "a prepared dictionary decodes the same way every time");
  }
  return 0;
}

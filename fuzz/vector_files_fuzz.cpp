// PQ codebook and coarse-centroids files from arbitrary bytes: a value or an error, never a
// fault or an allocation beyond the input.

#include <cstddef>
#include <cstdint>
#include <span>

#include "structures/vector/quantization/pq.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto cb = kavori::PQCodebook::parse(bytes);
  auto cc = kavori::CoarseCentroids::parse(bytes);
  // Force both magics so the bodies are explored too.
  if (size >= 4) {
    std::vector<std::uint8_t> copy(data, data + size);
    copy[0] = 0x4B, copy[1] = 0x42, copy[2] = 0x43, copy[3] = 0x53;
    auto cb2 = kavori::PQCodebook::parse(copy);
    copy[0] = 0x43, copy[1] = 0x56, copy[2] = 0x43, copy[3] = 0x48;
    auto cc2 = kavori::CoarseCentroids::parse(copy);
    (void)cb2;
    (void)cc2;
  }
  (void)cb;
  (void)cc;
  return 0;
}

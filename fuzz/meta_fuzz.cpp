// A segment's ".meta" file from arbitrary bytes: the record or an error, never a fault or
// a reservation beyond what the bytes hold.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "segment/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto meta = kavori::SegmentMeta::deserialize(std::span<const std::uint8_t>(data, size));
  if (meta) {
    // Each entry takes 16 bytes after the 24-byte head.
    kavori::fuzz::check(size >= 20, "a decoded .meta holds its head");
    kavori::fuzz::check(meta->field_stats.size() <= (size < 24 ? 0 : (size - 24) / 16),
                        "no more field entries than the bytes hold");
  }
  return 0;
}

#include "byte_reader.h"

namespace kavori {

IoResult<std::uint64_t> read_vint_slow(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t value = 0;
  for (unsigned k = 0; k < 9; ++k) {
    if (p == end) return std::unexpected(fill_buffer_eof());
    const std::uint8_t b = *p++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if (b < 0x80) return value;
  }
  if (p == end) return std::unexpected(fill_buffer_eof());
  const std::uint8_t b = *p++;
  if (b >= 0x80) return std::unexpected(invalid_data("varint too long"));
  return value | (static_cast<std::uint64_t>(b) << 63);
}

}  // namespace kavori

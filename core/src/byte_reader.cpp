#include "byte_reader.h"

namespace kavori {

VintStatus read_vint_status(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  return vint_detail::decode<true>(p, end, out);
}

IoResult<std::uint64_t> read_vint_slow(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t value = 0;
  switch (vint_detail::decode<true>(p, end, value)) {
    case VintStatus::Ok:
      return value;
    case VintStatus::Cut:
      return std::unexpected(fill_buffer_eof());
    case VintStatus::TooLong:
      break;
  }
  return std::unexpected(invalid_data("varint too long"));
}

}  // namespace kavori

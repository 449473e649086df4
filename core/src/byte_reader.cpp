/*
 * Out-of-line halves of the varint readers: the checked decoding as a status, read_vint past its
 * one-byte case, and the mapping from a failed status to the error read_vint reports.
 */
#include "byte_reader.h"

namespace kavori {

VintStatus read_vint_status(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  return vint_detail::decode<true>(p, end, out);
}

IoResult<std::uint64_t> read_vint_slow(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t value = 0;
  const VintStatus status = vint_detail::decode<true>(p, end, value);
  if (status == VintStatus::Ok) return value;
  return std::unexpected(vint_error(status));
}

IoError vint_error(VintStatus status) {
  if (status == VintStatus::TooLong) return invalid_data("varint too long");
  return fill_buffer_eof();
}

}  // namespace kavori

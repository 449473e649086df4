/*
 * Collects bytes in one vector through chainable appenders (fixed-width little-endian integers,
 * the bits of a float, 7-bit varints, string and span bytes, repeated fills), each returning the
 * builder so calls chain, then hands the result out by move with take or by reference with bytes.
 */
#pragma once
// ByteBuilder: builds byte fixtures for format tests without hand-counted hex.
//   auto bytes = ByteBuilder().u64_le(0).u32_le(MAGIC).vint(300).str("abc").take();

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace kavori::testing {

class ByteBuilder {
 public:
  ByteBuilder& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteBuilder& u16_le(std::uint16_t v) { return le(v, 2); }
  ByteBuilder& u32_le(std::uint32_t v) { return le(v, 4); }
  ByteBuilder& u64_le(std::uint64_t v) { return le(v, 8); }
  ByteBuilder& f32_le(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32_le(bits);
  }
  // Seven bits at a time, lowest first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02, and any value below 128 is one byte.
  ByteBuilder& vint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  ByteBuilder& str(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  ByteBuilder& raw(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  ByteBuilder& fill(std::size_t n, std::uint8_t v) {
    bytes_.insert(bytes_.end(), n, v);
    return *this;
  }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(bytes_); }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // Writes the low `n` bytes of `v`, lowest first: u32_le(0x01020304) appends 04 03 02 01.
  ByteBuilder& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kavori::testing

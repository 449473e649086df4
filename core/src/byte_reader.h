#pragma once
// ByteReader: the one bounds-checked cursor through which every binary format is read.
//
// It views bytes it does not own; the view must outlive the reader. Fixed-width values are
// little-endian and assembled byte by byte (one load after optimisation, no alignment or
// host-endianness assumptions). Every read checks `remaining()` first and fails with
// "failed to fill whole buffer" (unexpected end of input) when the bytes run out; a failed
// fixed-width read consumes nothing.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "util/little_endian.h"  // load_u16_le, load_u32_le, load_u64_le

namespace kavori {

using ByteSpan = std::span<const std::uint8_t>;

// ---- Variable-length integers: the one home of their decoding ----
//
// Unsigned LEB128, at most ten bytes: seven value bits per byte, the lowest group first, the
// high bit set when another byte follows. Of the tenth byte only the lowest bit counts (as
// bit 63); a tenth byte with its high bit set is "varint too long"; a value cut short by the
// end of the bytes is "failed to fill whole buffer". Longer-than-needed encodings are
// accepted. Every form below consumes each byte it examines, also when it fails, and all of
// them agree on every input: the same value, the same bytes consumed, the same failure.
//   read_vint            checked, fails with the I/O error (the common one-byte value
//                        inline, the rest out of line);
//   try_read_vint        checked, false instead of an error (builds nothing on failure);
//   try_read_vint_status checked, the failure kept as a status (Cut or TooLong) for a
//                        decoder that reports it later, as vint_error (the error read_vint
//                        gives) or not at all;
//   read_vint_unchecked  for a caller that has made sure MAX_VINT_BYTES bytes remain:
//                        no end test, false for "varint too long".

// The longest varint.
inline constexpr std::size_t MAX_VINT_BYTES = 10;

enum class VintStatus : std::uint8_t { Ok, Cut, TooLong };

namespace vint_detail {

// The decoding itself. With CHECKED, it stops at `end`; without, `end` is not read and the
// caller guarantees MAX_VINT_BYTES readable bytes at `p`.
template <bool CHECKED>
inline VintStatus decode(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (unsigned k = 0; k < MAX_VINT_BYTES - 1; ++k) {
    if (CHECKED && p == end) return VintStatus::Cut;
    const std::uint8_t b = *p++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if (b < 0x80) {
      out = value;
      return VintStatus::Ok;
    }
  }
  if (CHECKED && p == end) return VintStatus::Cut;
  const std::uint8_t b = *p++;
  if (b >= 0x80) return VintStatus::TooLong;
  out = value | (static_cast<std::uint64_t>(b) << 63);
  return VintStatus::Ok;
}

}  // namespace vint_detail

// The checked decoding out of line, as a status.
[[nodiscard]] VintStatus read_vint_status(const std::uint8_t*& p, const std::uint8_t* end,
                                          std::uint64_t& out);
// read_vint past its one-byte case.
[[nodiscard]] IoResult<std::uint64_t> read_vint_slow(const std::uint8_t*& p,
                                                     const std::uint8_t* end);

[[nodiscard]] inline IoResult<std::uint64_t> read_vint(const std::uint8_t*& p,
                                                       const std::uint8_t* end) {
  if (p != end && *p < 0x80) [[likely]]
    return *p++;
  return read_vint_slow(p, end);
}

[[nodiscard]] inline bool try_read_vint(const std::uint8_t*& p, const std::uint8_t* end,
                                        std::uint64_t& out) {
  if (p != end && *p < 0x80) [[likely]] {
    out = *p++;
    return true;
  }
  return read_vint_status(p, end, out) == VintStatus::Ok;
}

[[nodiscard]] inline VintStatus try_read_vint_status(const std::uint8_t*& p,
                                                     const std::uint8_t* end, std::uint64_t& out) {
  if (p != end && *p < 0x80) [[likely]] {
    out = *p++;
    return VintStatus::Ok;
  }
  return read_vint_status(p, end, out);
}

// The error read_vint reports for a failed status: "failed to fill whole buffer" for Cut,
// "varint too long" for TooLong. Not for Ok.
[[nodiscard]] IoError vint_error(VintStatus status);

[[nodiscard]] inline bool read_vint_unchecked(const std::uint8_t*& p, std::uint64_t& out) {
  if (*p < 0x80) [[likely]] {
    out = *p++;
    return true;
  }
  return vint_detail::decode<false>(p, nullptr, out) == VintStatus::Ok;
}

class ByteReader {
 public:
  explicit ByteReader(ByteSpan bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] bool empty() const { return pos_ == bytes_.size(); }
  // The unread bytes.
  [[nodiscard]] ByteSpan rest() const { return bytes_.subspan(pos_); }

  [[nodiscard]] IoResult<std::uint8_t> read_u8() {
    if (remaining() < 1) return std::unexpected(fill_buffer_eof());
    return bytes_[pos_++];
  }
  [[nodiscard]] IoResult<std::uint16_t> read_u16_le() {
    if (remaining() < 2) return std::unexpected(fill_buffer_eof());
    auto v = load_u16_le(bytes_.data() + pos_);
    pos_ += 2;
    return v;
  }
  [[nodiscard]] IoResult<std::uint32_t> read_u32_le() {
    if (remaining() < 4) return std::unexpected(fill_buffer_eof());
    auto v = load_u32_le(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }
  [[nodiscard]] IoResult<std::uint64_t> read_u64_le() {
    if (remaining() < 8) return std::unexpected(fill_buffer_eof());
    auto v = load_u64_le(bytes_.data() + pos_);
    pos_ += 8;
    return v;
  }
  [[nodiscard]] IoResult<float> read_f32_le() {
    KV_ASSIGN_OR_RETURN(auto bits, read_u32_le());
    return std::bit_cast<float>(bits);
  }
  [[nodiscard]] IoResult<std::uint64_t> read_vint() {
    const std::uint8_t* p = bytes_.data() + pos_;
    auto r = kavori::read_vint(p, bytes_.data() + bytes_.size());
    pos_ = static_cast<std::size_t>(p - bytes_.data());
    return r;
  }
  // The next n bytes as a view into the underlying bytes.
  [[nodiscard]] IoResult<ByteSpan> read_bytes(std::size_t n) {
    if (remaining() < n) return std::unexpected(fill_buffer_eof());
    auto v = bytes_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  [[nodiscard]] IoStatus skip(std::size_t n) {
    if (remaining() < n) return std::unexpected(fill_buffer_eof());
    pos_ += n;
    return {};
  }

 private:
  ByteSpan bytes_;
  std::size_t pos_ = 0;
};

// A record that `decode_array` reads: it declares the fewest bytes one record takes (for a
// fixed-size record, its size) and its decoder, which reads one record from the cursor:
//   struct SkipRecord {
//     static constexpr std::size_t LEN = 12;
//     static IoResult<SkipEntry> decode(ByteReader& reader);
//   };
// The record type may be the value type itself (`StoreBlockEntry::LEN` + `decode`) or a
// descriptor beside the decoding code, as above.
template <class R>
concept ArrayRecord = requires(ByteReader& reader) {
  { R::LEN } -> std::convertible_to<std::size_t>;
  {R::decode(reader).value()};
};
template <ArrayRecord R>
using ArrayRecordValue =
    std::remove_cvref_t<decltype(R::decode(std::declval<ByteReader&>()).value())>;

// Reads `count` records in order, after their count has been read, each with `decode`
// (called as `decode(reader)`, returning an IoResult), where every record takes at least
// MIN_LEN bytes. The count is input and is not trusted: the vector reserves no more records
// than the remaining bytes can hold, and a count beyond them fails at the first record the
// bytes run out in, with that record's error ("failed to fill whole buffer" for fixed-width
// reads). This form suits a decoder with state (a key rebuilt from the previous one).
template <std::size_t MIN_LEN, class Decode>
[[nodiscard]] auto decode_array(ByteReader& reader, std::uint64_t count, Decode&& decode)
    -> IoResult<std::vector<std::remove_cvref_t<decltype(decode(reader).value())>>> {
  static_assert(MIN_LEN > 0);
  std::vector<std::remove_cvref_t<decltype(decode(reader).value())>> out;
  out.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, reader.remaining() / MIN_LEN)));
  for (std::uint64_t i = 0; i < count; ++i) {
    KV_ASSIGN_OR_RETURN(auto record, decode(reader));
    out.push_back(std::move(record));
  }
  return out;
}

// The same for a record type that declares its size and decoder (`ArrayRecord`).
template <ArrayRecord R>
[[nodiscard]] IoResult<std::vector<ArrayRecordValue<R>>> decode_array(ByteReader& reader,
                                                                      std::uint64_t count) {
  return decode_array<R::LEN>(reader, count, [](ByteReader& r) { return R::decode(r); });
}

}  // namespace kavori

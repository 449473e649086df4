/*
 * Tests ByteReader's varint and little-endian reads, decode_array, and the cost of reads that
 * fail. The varint cases fix which encodings are accepted, including overlong forms and ten-byte
 * values whose tenth byte is truncated, and which errors come from an eleventh byte or a cut
 * input. Using the allocation tracker's counters (g_track, g_allocations, g_largest), the tests
 * require failed reads to allocate nothing and decode_array not to reserve for a count that the
 * bytes cannot hold. A last test checks that the replacement allocator throws std::bad_alloc for a
 * size it cannot serve.
 */
#include "byte_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "support/byte_builder.h"

// Counts the allocations made while `g_track` is set: a read past the end must report its
// error without allocating.
#include "support/alloc_tracker.h"

namespace kavori {
namespace {

using testing::ByteBuilder;

TEST(ReadVint, Values) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t value;
    std::size_t consumed;
  };
  // Nine 0xFF bytes give 63 one bits in 7-bit groups, so the tenth byte `last` adds only bit 63:
  // 0x01 and 0x7F both make ~0, while 0x02 and 0x00 leave 2^63-1.
  auto with = [](std::uint8_t last) {
    std::vector<std::uint8_t> v(10, 0xFF);
    v[9] = last;
    return v;
  };
  // Worked values: 0x80 0x01 is 0 + (1 << 7) = 128; 0xFF 0x7F is 127 + (127 << 7) = 16383; the
  // overlong zero is accepted and consumes both bytes.
  const Case cases[] = {
      {"zero", {0x00}, 0, 1},
      {"127", {0x7F}, 127, 1},
      {"128", {0x80, 0x01}, 128, 2},
      {"16383", {0xFF, 0x7F}, 16383, 2},
      {"overlong zero", {0x80, 0x00}, 0, 2},
      {"max", with(0x01), ~0ULL, 10},
      {"max, high bits dropped", with(0x7F), ~0ULL, 10},
      {"2^63-1 via 0x02", with(0x02), (1ULL << 63) - 1, 10},
      {"2^63-1 via 0x00", with(0x00), (1ULL << 63) - 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(c.bytes);
    auto v = r.read_vint();
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(r.position(), c.consumed);
  }
}

TEST(ReadVint, Failures) {
  // Ten bytes that each carry the continuation bit: the error comes after the tenth, so position
  // is 10 and the trailing 0x01 is never read.
  std::vector<std::uint8_t> too_long(10, 0x80);
  too_long.push_back(0x01);
  ByteReader r(too_long);
  auto v = r.read_vint();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "varint too long");
  EXPECT_EQ(r.position(), 10u);

  // An empty input and a lone continuation byte both end mid-varint; the reader consumes what it
  // has and reports the UnexpectedEof kind.
  for (std::vector<std::uint8_t> cut : {std::vector<std::uint8_t>{}, {0x80}}) {
    ByteReader c(cut);
    auto e = c.read_vint();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "failed to fill whole buffer");
    EXPECT_EQ(e.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_TRUE(c.empty());
  }
}

TEST(ReadVint, BackToBack) {
  // These take one, two and six bytes: 300 needs two 7-bit groups, and 2^40 has 41 bits, so it
  // needs six.
  auto bytes = ByteBuilder().vint(1).vint(300).vint(1ULL << 40).take();
  ByteReader r(bytes);
  EXPECT_EQ(*r.read_vint(), 1u);
  EXPECT_EQ(*r.read_vint(), 300u);
  EXPECT_EQ(*r.read_vint(), 1ULL << 40);
  EXPECT_TRUE(r.empty());
}

TEST(ByteReader, FixedWidthLittleEndianAndTruncation) {
  auto bytes = ByteBuilder().u32_le(0x01020304).u64_le(0x1122334455667788ULL).take();
  EXPECT_EQ(bytes[0], 0x04);
  ByteReader r(bytes);
  EXPECT_EQ(*r.read_u32_le(), 0x01020304u);
  EXPECT_EQ(*r.read_u64_le(), 0x1122334455667788ULL);
  // Every prefix of 0 to 3 bytes is too short for a u32, and a short fixed-width read leaves the
  // position at 0.
  for (std::size_t n = 0; n < 4; ++n) {
    ByteReader t{std::span(bytes).first(n)};
    auto e = t.read_u32_le();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "failed to fill whole buffer");
    EXPECT_EQ(t.position(), 0u);
  }
}

// Because the failed u32 read leaves the position at 0, the 4-byte read_bytes and skip also find
// only 3 bytes; the one-byte varint stops at the continuation bit of 0x80.
TEST(ByteReader, ReadPastTheEndAllocatesNothing) {
  const std::vector<std::uint8_t> cut = {0x80, 0x01, 0x02};
  bool all_failed = true;
  // The counter is reset before tracking starts, so only allocations made inside the block are
  // counted.
  g_allocations = 0;
  g_track = true;
  {
    ByteReader fixed{std::span(cut).first(3)};
    all_failed &= !fixed.read_u32_le().has_value();
    all_failed &= !fixed.read_bytes(4).has_value();
    all_failed &= !fixed.skip(4).has_value();
    ByteReader varint{std::span(cut).first(1)};
    auto v = varint.read_vint();
    all_failed &= !v.has_value();
    // Carrying the error up as an Error copies no text either.
    Error e = std::move(v).error();
    all_failed &= e.io_error() != nullptr;
  }
  // Tracking stops before the assertions, so their own work is not counted.
  g_track = false;
  EXPECT_TRUE(all_failed);
  EXPECT_EQ(g_allocations.load(), 0u);

  // The text itself is the usual one, in every form a caller reads it.
  const IoError e = fill_buffer_eof();
  EXPECT_EQ(e.kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(e.message, "failed to fill whole buffer");
  EXPECT_EQ(std::string(e.message), "failed to fill whole buffer");
  // Wrapped in Error, the same text gains the "IO error: " prefix.
  EXPECT_EQ(Error(e).message(), "IO error: failed to fill whole buffer");
  IoError copy = e;
  EXPECT_EQ(copy.message, e.message);
}

// A record of two fields (u16 then u32), six bytes.
struct PairRecord {
  // The encoded size (2 + 4 bytes), given to the form of decode_array that takes a length and a
  // decoder.
  static constexpr std::size_t LEN = 6;
  static IoResult<std::pair<std::uint16_t, std::uint32_t>> decode(ByteReader& reader) {
    KV_ASSIGN_OR_RETURN(const std::uint16_t a, reader.read_u16_le());
    KV_ASSIGN_OR_RETURN(const std::uint32_t b, reader.read_u32_le());
    return std::pair{a, b};
  }
};

TEST(DecodeArray, RecordsInOrderThenTheRest) {
  const auto bytes = ByteBuilder().u16_le(1).u32_le(10).u16_le(2).u32_le(20).u8(0xAB).take();
  ByteReader reader(bytes);
  auto records = decode_array<PairRecord>(reader, 2);
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(*records, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 10}, {2, 20}}));
  // After the two 6-byte records, only the 0xAB byte is left.
  EXPECT_EQ(reader.remaining(), 1u);

  // A decoder with state: each value is the sum of the fields so far.
  ByteReader again(bytes);
  // sum carries over between calls, so the results show the order of decoding: 1 + 10 = 11, then
  // 11 + 2 + 20 = 33.
  std::uint32_t sum = 0;
  auto sums =
      decode_array<PairRecord::LEN>(again, 2, [&](ByteReader& r) -> IoResult<std::uint32_t> {
        KV_ASSIGN_OR_RETURN(const auto pair, PairRecord::decode(r));
        sum += pair.first + pair.second;
        return sum;
      });
  ASSERT_TRUE(sums.has_value());
  EXPECT_EQ(*sums, (std::vector<std::uint32_t>{11, 33}));

  ByteReader none(bytes);
  // A count of zero reads nothing and leaves the position at 0.
  auto empty = decode_array<PairRecord>(none, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(none.position(), 0u);
}

TEST(DecodeArray, LyingCountFailsWithoutReservingForIt) {
  // 13 bytes hold two records; counts of three up to 2^32-1 all fail on the bytes.
  const auto bytes = ByteBuilder().fill(13, 0x11).take();
  // Even a count of 3 would reserve 3 × 8 = 24 bytes of pairs, above the 16 allowed for the two
  // records that actually decode.
  for (std::uint64_t count :
       {std::uint64_t{3}, std::uint64_t{1} << 20, std::uint64_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(count);
    ByteReader reader(bytes);
    // g_largest is reset for each count, so each case checks only its own largest allocation.
    g_largest = 0;
    g_track = true;
    auto records = decode_array<PairRecord>(reader, count);
    g_track = false;
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().message, "failed to fill whole buffer");
    EXPECT_LE(g_largest.load(), 2 * sizeof(std::pair<std::uint16_t, std::uint32_t>));
  }
}

TEST(AllocTracker, FailedAllocationThrows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the process on an impossible allocation";
#else
  // A size malloc cannot serve: the replacement reports it as the standard one does.
  volatile std::size_t huge = ~std::size_t{0} / 2;
  // Half the range of size_t; volatile keeps the compiler from reasoning about the size when it
  // builds the call.
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
#endif
}

}  // namespace
}  // namespace kavori

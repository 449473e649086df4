/*
 * Tests how SegmentMeta::deserialize decodes segment metadata. The layout, as the hand-built bytes
 * show, is a 128-bit id written as two little-endian u64 halves (low half first), then a u32
 * document count. An optional u32 count of statistics entries follows, and each entry is a u32
 * field number, a u64 and a u32. Inputs come from write_meta or from ByteBuilder. The tests check
 * the decoded values, which byte lengths are accepted, and which entry wins when a field number
 * repeats.
 */
#include "segment/meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/byte_builder.h"
#include "support/meta_writer.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::ByteBuilder;
using testing::write_meta;

TEST(SegmentMeta, DecodesIdCountAndStats) {
  // Both halves are nonzero and differ, so decoding them in the wrong order would give a different
  // id.
  const SegmentId id =
      (static_cast<SegmentId>(0x1122334455667788ULL) << 64) | 0x99aabbccddeeff00ULL;
  // The fields are out of order (0, 7, 3), one entry has all-ones values and one has a zero.
  // Results are looked up by field number, so only membership is checked, not order.
  const std::vector<std::pair<std::uint32_t, FieldStats>> stats = {
      {0, {1000, 10}}, {7, {~0ULL, ~0U}}, {3, {5, 0}}};
  auto meta = SegmentMeta::deserialize(write_meta(id, 42, stats));
  ASSERT_OK(meta);
  EXPECT_TRUE(meta->segment_id == id);
  EXPECT_EQ(meta->num_docs, 42u);
  ASSERT_EQ(meta->field_stats.size(), 3u);
  for (const auto& [field, s] : stats) EXPECT_EQ(meta->field_stats.at(field), s) << field;

  // Hand-built bytes, so the order is pinned apart from the writer: low half of the id first.
  // clang-format off
  const auto bytes = ByteBuilder().u64_le(1).u64_le(2).u32_le(3).u32_le(1)
                         .u32_le(8).u64_le(70).u32_le(7).take();
  // clang-format on
  auto pinned = SegmentMeta::deserialize(bytes);
  ASSERT_OK(pinned);
  // The low half 1 was written first and the high half 2 second, so the id is 2 shifted left 64,
  // OR 1.
  EXPECT_TRUE(pinned->segment_id == ((static_cast<SegmentId>(2) << 64) | 1));
  EXPECT_EQ(pinned->num_docs, 3u);
  EXPECT_EQ(pinned->field_stats.at(8), (FieldStats{70, 7}));
}

// Every input is the 20-byte id-and-count header plus a tail. Cutting the header or the entry
// count short fails. So does any count whose entries don't all fit. Bytes after the last entry are
// ignored.
TEST(SegmentMeta, FileLengths) {
  const std::vector<std::pair<std::uint32_t, FieldStats>> one = {{4, {9, 3}}};
  // Without the count field, write_meta gives just the 16-byte id and the 4-byte document count,
  // which is 20 bytes.
  const auto header = write_meta(5, 6, {}, /*with_count=*/false);
  auto with = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  auto entries2 = write_meta(
      5, 6, std::vector<std::pair<std::uint32_t, FieldStats>>{{1, {10, 2}}, {2, {20, 4}}});
  auto count2_one_entry = write_meta(5, 6, one);
  // Byte 20 is the lowest byte of the little-endian entry count, just after the header.
  count2_one_entry[20] = 2;  // claims two entries, holds one
  auto pad = [](std::vector<std::uint8_t> b, std::size_t n) {
    b.insert(b.end(), n, 0xEE);
    return b;
  };

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    std::size_t num_stats;
  };
  // An entry takes 16 bytes. The 10 padding bytes after one entry can't hold a second entry, so
  // that case fails. After two entries the same 10 bytes are left over and ignored. A count of
  // 0xFFFFFFFF with nothing behind it fails the same way as a short read.
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"19 bytes", std::vector<std::uint8_t>(header.begin(), header.end() - 1), false, 0},
      {"20 bytes: no statistics", header, true, 0},
      {"21 bytes", with({0}), false, 0},
      {"22 bytes", with({0, 0}), false, 0},
      {"23 bytes", with({0, 0, 0}), false, 0},
      {"24 bytes, count 0", with({0, 0, 0, 0}), true, 0},
      {"count 2, first entry cut by one byte",
       std::vector<std::uint8_t>(count2_one_entry.begin(), count2_one_entry.end() - 1), false, 0},
      {"count 2, one entry and 10 bytes", pad(count2_one_entry, 10), false, 0},
      {"count 2, two entries and 10 bytes ignored", pad(entries2, 10), true, 2},
      {"huge count, no entries", with({0xFF, 0xFF, 0xFF, 0xFF}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = SegmentMeta::deserialize(c.bytes);
    if (c.ok) {
      ASSERT_OK(meta);
      EXPECT_EQ(meta->num_docs, 6u);
      EXPECT_EQ(meta->field_stats.size(), c.num_stats);
    } else {
      // Every refused length must give the same kind and message, whichever field ran out.
      ASSERT_FALSE(meta.has_value());
      EXPECT_EQ(meta.error().kind, IoErrorKind::UnexpectedEof);
      EXPECT_EQ(meta.error().message, "failed to fill whole buffer");
    }
  }
}

// Field 2 appears twice. The decoded map keeps the later entry {300, 30} and ends with two fields,
// not three.
TEST(SegmentMeta, RepeatedFieldKeepsLaterEntry) {
  const std::vector<std::pair<std::uint32_t, FieldStats>> stats = {
      {2, {100, 10}}, {5, {1, 1}}, {2, {300, 30}}};
  auto meta = SegmentMeta::deserialize(write_meta(9, 40, stats));
  ASSERT_OK(meta);
  ASSERT_EQ(meta->field_stats.size(), 2u);
  EXPECT_EQ(meta->field_stats.at(2), (FieldStats{300, 30}));
  EXPECT_EQ(meta->field_stats.at(5), (FieldStats{1, 1}));
}

}  // namespace
}  // namespace kavori

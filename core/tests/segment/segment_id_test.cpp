/*
 * Checks that SegmentFiles::make names each of the five segment files as "seg_" plus the id in 32
 * lowercase, zero-padded hex digits, high half first, plus its extension.
 */
#include "segment/segment_id.h"

#include <gtest/gtest.h>

#include <string>

namespace kavori {
namespace {

constexpr SegmentId MAX_ID = ~static_cast<SegmentId>(0);

TEST(SegmentFiles, NamesFromId) {
  const std::string zeros(32, '0');
  const SegmentFiles zero = SegmentFiles::make(0);
  EXPECT_EQ(zero.terms_path, "seg_" + zeros + ".terms");
  EXPECT_EQ(zero.postings_path, "seg_" + zeros + ".post");
  EXPECT_EQ(zero.store_path, "seg_" + zeros + ".store");
  EXPECT_EQ(zero.meta_path, "seg_" + zeros + ".meta");
  EXPECT_EQ(zero.vectors_path, "seg_" + zeros + ".vectors");

  // 0xabc takes three digits, so 29 zeros pad it to 32.
  EXPECT_EQ(SegmentFiles::make(0xabc).meta_path, "seg_" + std::string(29, '0') + "abc.meta");
  EXPECT_EQ(SegmentFiles::make(MAX_ID).store_path, "seg_" + std::string(32, 'f') + ".store");
  // Both halves, high digits first.
  const SegmentId mixed =
      (static_cast<SegmentId>(0x0123456789abcdefULL) << 64) | 0xfedcba9876543210ULL;
  EXPECT_EQ(segment_id_hex(mixed), "0123456789abcdeffedcba9876543210");
}

}  // namespace
}  // namespace kavori

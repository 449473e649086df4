// Damaged inputs found by the fuzz harnesses (fuzz/), each pinned where it was fixed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "directories/directory.h"
#include "structures/sstable.h"
#include "support/byte_builder.h"
#include "support/sstable_writer.h"
#include "support/store_files.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

// A Bloom region of `num_bits` bits, all set except `cleared`, with `num_hashes` probes.
Bytes bloom_region(std::uint32_t num_bits, std::uint32_t num_hashes,
                   const std::vector<std::uint64_t>& cleared) {
  std::vector<std::uint64_t> words((num_bits + 63) / 64, ~std::uint64_t{0});
  for (auto bit : cleared) words[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
  ByteBuilder b;
  b.u32_le(num_bits).u32_le(num_hashes).u32_le(static_cast<std::uint32_t>(words.size()));
  for (auto w : words) b.u64_le(w);
  return b.take();
}

// A stored probe count near 2^32 over set bits made every lookup run for seconds. Probes stop
// after MAX_PROBES; a failing probe among them still rejects the key.
TEST(FuzzRegression, BloomProbeCountIsBounded) {
  // Key "a": h1 = 0xaf63dc4c8601ec8c, h2 = 0x789e9d398d40970d. With 2^16 bits probe i tests
  // (0xec8c + i * 0x970d) mod 2^16; h2 is odd there, so the first 2^16 probes are distinct.
  const Bytes a = {'a'};
  auto probe = [](std::uint64_t i) { return (0xec8cULL + i * 0x970dULL) % 65536; };
  const std::uint64_t cap = BloomFilter::MAX_PROBES;
  struct Case {
    const char* name;
    std::uint32_t num_hashes;
    std::vector<std::uint64_t> cleared;
    bool expected;
  };
  const Case cases[] = {
      {"every bit set, 2^32 - 1 probes", 0xFFFFFFFF, {}, true},
      {"first probe unset", 0xFFFFFFFF, {probe(0)}, false},
      {"last probe within the cap unset", 0xFFFFFFFF, {probe(cap - 1)}, false},
      {"unset bit only past the cap", 0xFFFFFFFF, {probe(cap)}, true},
      {"unset bit past the stored count", static_cast<std::uint32_t>(cap), {probe(cap)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = BloomFilter::from_bytes(bloom_region(65536, c.num_hashes, c.cleared));
    ASSERT_OK(filter);
    EXPECT_EQ(filter->num_hashes(), c.num_hashes);  // kept as stored
    EXPECT_EQ(filter->may_contain(a), c.expected);
  }
}

// The same filter inside a term dictionary: lookups answer from the blocks.
TEST(FuzzRegression, SaturatedBloomFilterStillAnswersLookups) {
  std::vector<testing::TermEntry> entries;
  for (int i = 0; i < 20; ++i) {
    entries.push_back({testing::term_key(0, "term" + std::to_string(100 + i)),
                       TermInfo::make_external(0, 10 * i, 10)});
  }
  testing::SSTableWriterOptions options;
  options.entries_per_block = 4;
  options.bloom = true;
  auto written = testing::write_sstable(entries, options);
  ASSERT_NE(written.bloom_offset, 0u);
  // Replace the filter's header and words in place: every bit set, 2^32 - 1 probes.
  const std::uint32_t n_words = load_u32_le(written.bytes.data() + written.bloom_offset + 8);
  const Bytes region = bloom_region(64 * n_words, 0xFFFFFFFF, {});
  std::copy(region.begin(), region.end(), written.bytes.begin() + written.bloom_offset);

  const testing::TermsFile file(written.bytes);
  auto table = file.open(4);
  ASSERT_OK(table);
  for (const auto& e : entries) {
    auto got = (*table)->get(e.key);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, e.info);
  }
  auto absent = (*table)->get(testing::term_key(0, "term0"));
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace kavori

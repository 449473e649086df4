// The one byte budget of an index's block caches: however many segments an index has, and
// whatever older segment lists running searches still hold, its caches keep at most the
// budget's bytes together.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDStreamSize_fromFrame
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "index/mod.h"
#include "query/term.h"
#include "segment/segment_id.h"
#include "support/alloc_tracker.h"
#include "support/cache_limits.h"
#include "support/index_writer.h"
#include "support/store_files.h"
#include "support/store_writer.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using Bytes = std::vector<std::uint8_t>;

const char* SCHEMA = R"({"fields":[
  {"name":"title","field_type":"text","indexed":true,"stored":true}],
  "name_to_field":{"title":0}})";

// The title of document 0 of segment `i`, and its stored record: the same length for every
// segment.
std::string title(unsigned i) {
  char text[32];
  std::snprintf(text, sizeof text, "segment %03u", i);
  return text;
}
std::string first_record(unsigned i) {
  return R"({"field_values":[[0,{"text":")" + title(i) + R"("}]]})";
}

void append_record(Bytes& out, const Bytes& record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
  out.insert(out.end(), record.begin(), record.end());
}

// Writes an index of segments 1..count, each of two documents in one store block that
// decompresses to exactly `block_bytes`: document 0 is first_record(i), document 1 a run
// of one byte filling the rest. The block is two zstd frames, the second the same in every
// segment (compressed once), so the files are small however large the blocks. `decoder`: the
// memory that streaming the large frame takes of its decoder (context, window, input buffer).
void write_index_of_large_blocks(const std::filesystem::path& dir, unsigned count,
                                 std::size_t block_bytes, std::size_t& decoder) {
  testing::write_bytes_to_file(dir / "schema.json", Bytes(SCHEMA, SCHEMA + std::strlen(SCHEMA)));
  const std::string first = first_record(0);
  const std::size_t run = block_bytes - 8 - first.size();
  Bytes filler_frame;
  {
    Bytes filler;
    append_record(filler, Bytes(run, 'x'));
    filler_frame = testing::zstd_frame(filler);
  }
  decoder = ZSTD_estimateDStreamSize_fromFrame(filler_frame.data(), filler_frame.size());
  ASSERT_EQ(ZSTD_isError(decoder), 0u);
  std::string list = "[";
  for (unsigned i = 1; i <= count; ++i) {
    const std::string record = first_record(i);
    testing::SegmentSpec spec;
    spec.id = i;
    spec.documents = {record, R"({"field_values":[]})"};
    auto built = testing::build_segment(SCHEMA, spec);
    ASSERT_TRUE(built) << built.error();
    Bytes head;
    append_record(head, Bytes(record.begin(), record.end()));
    Bytes compressed = testing::zstd_frame(head);
    compressed.insert(compressed.end(), filler_frame.begin(), filler_frame.end());
    testing::StoreWriter store;
    store.add_compressed_block(compressed, 2);
    const SegmentFiles files = SegmentFiles::make(i);
    testing::write_bytes_to_file(dir / files.terms_path, built->terms);
    testing::write_bytes_to_file(dir / files.postings_path, built->postings);
    testing::write_bytes_to_file(dir / files.store_path, store.finish());
    testing::write_bytes_to_file(dir / files.meta_path, built->meta);
    list += (i > 1 ? ",\"" : "\"") + segment_id_hex(i) + "\"";
  }
  list += "]";
  testing::write_bytes_to_file(dir / "segments.json", Bytes(list.begin(), list.end()));
}

std::string text_of(const Document& doc) {
  if (doc.field_values.size() != 1) return "";
  return std::get<std::string>(doc.field_values[0].second.value);
}

// The bytes that the caches of these readers keep, store and term dictionary together.
std::size_t cached_bytes(const SegmentList& segments) {
  std::size_t sum = 0;
  for (const auto& s : segments) sum += s->store()->cached_bytes() + s->term_dict()->cached_bytes();
  return sum;
}

// The index-wide id of document 0 of segment i (1-based): two documents per segment.
std::uint32_t first_doc_of(unsigned i) { return 2 * (i - 1); }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own bookkeeping makes 100 blocks of 64 MiB slow: blocks of 4 MiB, with a
// budget of the same figure, stand for them.
constexpr BlockCacheLimits LIMITS{std::size_t{4} << 20, std::size_t{4} << 20};
#else
constexpr BlockCacheLimits LIMITS{};
#endif

// 100 segments, each holding one block that decompresses to the block limit: fetching from
// every one of them answers right, and the memory in use stays within the budget (the block
// limit) and what one fetch in progress holds: the block it decompresses, the output's last
// growth beside it, the decoder's context and window, the document. Each cache alone would
// keep its block: 100 of them.
TEST(CacheBudget, HundredSegmentsOfLimitBlocksStayWithinTheFigure) {
  const testing::ScopedBlockCacheLimits scoped(LIMITS);
  constexpr unsigned SEGMENTS = 100;
  const std::size_t block = LIMITS.block_output;
  testing::TempDir dir;
  std::size_t decoder = 0;
  ASSERT_NO_FATAL_FAILURE(write_index_of_large_blocks(dir.path(), SEGMENTS, block, decoder));
  auto index = Index::open(dir.str());
  ASSERT_OK(index);
  ASSERT_EQ((*index)->num_segments(), SEGMENTS);
  const CacheBudget& budget = (*index)->cache_budget();
  EXPECT_EQ(budget.limit(), LIMITS.budget);

  reset_peak_bytes();
  const std::size_t base = live_bytes();
  for (unsigned i = 1; i <= SEGMENTS; ++i) {
    auto doc = (*index)->doc(first_doc_of(i));
    ASSERT_OK(doc);
    ASSERT_TRUE(doc->has_value()) << i;
    EXPECT_EQ(text_of(**doc), title(i));
    EXPECT_LE(budget.used(), budget.limit());
  }
  const std::size_t peak = peak_bytes() - base;
  std::printf(
      "budget %zu, block %zu, decoder %zu: peak %zu bytes above the open index (%.2f blocks)\n",
      budget.limit(), block, decoder, peak, static_cast<double>(peak) / static_cast<double>(block));
  EXPECT_LE(peak, budget.limit() + 2 * block + decoder + (std::size_t{1} << 20));
  // One block is kept (the first one's: the budget is then full), and the index's readers
  // hold exactly the bytes the budget counts.
  EXPECT_EQ(budget.used(), cached_bytes((*index)->segment_readers()));
  EXPECT_GE(budget.used(), block);
  // Every fetch still answers, cached or not.
  for (unsigned i : {1u, 2u, SEGMENTS}) {
    auto doc = (*index)->doc(first_doc_of(i));
    ASSERT_OK(doc);
    ASSERT_TRUE(doc->has_value());
  }
}

// A reload opens new readers on the same budget; readers of the older list that a snapshot
// still holds keep drawing on it, and give their bytes back when the snapshot goes, even
// after the index itself is gone.
TEST(CacheBudget, ReloadedAndSnapshotReadersShareOneBudget) {
  constexpr std::size_t BUDGET = std::size_t{1} << 20;
  constexpr std::size_t BLOCK = std::size_t{600} << 10;  // two never fit together
  const testing::ScopedBlockCacheLimits scoped({BUDGET, BUDGET});
  testing::TempDir dir;
  std::size_t decoder = 0;
  ASSERT_NO_FATAL_FAILURE(write_index_of_large_blocks(dir.path(), 3, BLOCK, decoder));
  auto opened = Index::open(dir.str());
  ASSERT_OK(opened);
  std::shared_ptr<Index> index = *opened;
  const CacheBudget& budget = index->cache_budget();
  auto fetch = [&](unsigned i) {
    auto doc = index->doc(first_doc_of(i));
    ASSERT_OK(doc);
    ASSERT_TRUE(doc->has_value());
    EXPECT_EQ(text_of(**doc), title(i));
  };
  // A term lookup in each segment: the term dictionaries draw on the same budget.
  for (const auto& segment : index->segment_readers()) {
    ASSERT_OK(segment->get_postings(0, "segment"));
  }
  const std::size_t dictionaries = budget.used();
  EXPECT_GT(dictionaries, 0u);
  EXPECT_EQ(dictionaries, cached_bytes(index->segment_readers()));

  ASSERT_NO_FATAL_FAILURE(fetch(1));
  EXPECT_GE(budget.used(), dictionaries + BLOCK);
  SegmentList snapshot = index->segment_readers();
  ASSERT_OK(index->reload());
  // The new readers start empty; the old store still keeps its block, so there is no room
  // for another.
  EXPECT_EQ(cached_bytes(index->segment_readers()), 0u);
  ASSERT_NO_FATAL_FAILURE(fetch(2));
  EXPECT_EQ(cached_bytes(index->segment_readers()), 0u);
  EXPECT_EQ(budget.used(), cached_bytes(snapshot));

  // With the index gone, the snapshot's readers still work on the budget they hold.
  const std::shared_ptr<const SegmentReader> old_second = snapshot[1];
  index.reset();
  auto doc = old_second->doc(0);
  ASSERT_OK(doc);
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(text_of(**doc), title(2));
  EXPECT_EQ(old_second->store()->cached_bytes(), 0u);  // still no room beside the first block

  // Reopened: a fresh budget, the old readers' no concern of it.
  auto again = Index::open(dir.str());
  ASSERT_OK(again);
  index = *again;
  EXPECT_EQ(index->cache_budget().used(), 0u);
  snapshot.clear();
  ASSERT_NO_FATAL_FAILURE(fetch(2));
  EXPECT_GE(index->cache_budget().used(), BLOCK);
}

}  // namespace
}  // namespace kavori

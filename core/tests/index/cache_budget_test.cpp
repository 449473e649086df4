// The one byte budget of an index's block caches: however many segments an index has, and
// whatever older segment lists running searches still hold, its caches keep at most the
// budget's bytes together.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDStreamSize_fromFrame
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/mod.h"
#include "query/term.h"
#include "segment/segment_id.h"
#include "support/alloc_tracker.h"
#include "support/cache_limits.h"
#include "support/index_writer.h"
#include "support/sstable_writer.h"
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
  // One block is kept: each block gave way to the next, so the last one's is. The index's
  // readers hold exactly the bytes the budget counts.
  const SegmentList readers = (*index)->segment_readers();
  EXPECT_EQ(budget.used(), cached_bytes(readers));
  EXPECT_GE(budget.used(), block);
  EXPECT_GE(readers.back()->store()->cached_bytes(), block);
  EXPECT_EQ(readers.front()->store()->cached_bytes(), 0u);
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
  // The new readers start empty. A fetch through them makes room for its block: the least
  // recently used blocks of the budget give way, the old store's block among them.
  EXPECT_EQ(cached_bytes(index->segment_readers()), 0u);
  ASSERT_NO_FATAL_FAILURE(fetch(2));
  EXPECT_GE(index->segment_readers()[1]->store()->cached_bytes(), BLOCK);
  EXPECT_EQ(snapshot[0]->store()->cached_bytes(), 0u);
  EXPECT_EQ(budget.used(), cached_bytes(index->segment_readers()) + cached_bytes(snapshot));

  // With the index gone, the snapshot's readers still work on the budget they hold, and the
  // new readers' block gives way to theirs.
  const std::shared_ptr<const SegmentReader> old_second = snapshot[1];
  const SegmentList current = index->segment_readers();
  index.reset();
  auto doc = old_second->doc(0);
  ASSERT_OK(doc);
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(text_of(**doc), title(2));
  EXPECT_GE(old_second->store()->cached_bytes(), BLOCK);
  EXPECT_EQ(current[1]->store()->cached_bytes(), 0u);
  EXPECT_EQ(budget.used(), cached_bytes(current) + cached_bytes(snapshot));

  // Reopened: a fresh budget, the old readers' no concern of it.
  auto again = Index::open(dir.str());
  ASSERT_OK(again);
  index = *again;
  EXPECT_EQ(index->cache_budget().used(), 0u);
  snapshot.clear();
  ASSERT_NO_FATAL_FAILURE(fetch(2));
  EXPECT_GE(index->cache_budget().used(), BLOCK);
}

const char* STORED_AND_INDEXED = R"({"fields":[
  {"name":"title","field_type":"text","indexed":true,"stored":true},
  {"name":"blob","field_type":"text","indexed":false,"stored":true}],
  "name_to_field":{"title":0,"blob":1}})";

// Word i of a list of distinct 16-letter words whose sorted neighbours share few letters, so
// that the term dictionary's blocks hold about 20 bytes per term.
std::string word(std::uint64_t i) {
  std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  std::string w(16, 'a');
  for (char& c : w) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    c = static_cast<char>('a' + (x >> 59) % 26);
  }
  return w;
}

// An index of two segments: segment 1 stores `stored` documents of about `doc_bytes` each
// (field "blob", not indexed), one per block; segment 2 holds `terms` distinct words in its
// term dictionary, `per_block` to a block, in documents of 128 words each. Returns one word
// of each block of segment 2's dictionary, in block order.
std::vector<std::string> write_two_kinds(const std::filesystem::path& dir, unsigned stored,
                                         std::size_t doc_bytes, std::size_t terms,
                                         std::size_t per_block) {
  testing::write_bytes_to_file(
      dir / "schema.json",
      Bytes(STORED_AND_INDEXED, STORED_AND_INDEXED + std::strlen(STORED_AND_INDEXED)));
  testing::IndexWriterOptions one_per_block;
  one_per_block.store.docs_per_block = 1;
  testing::SegmentSpec big;
  big.id = 1;
  for (unsigned d = 0; d < stored; ++d) {
    big.documents.push_back(R"({"field_values":[[0,{"text":"stored"}],[1,{"text":")" +
                            std::string(doc_bytes, static_cast<char>('a' + d % 26)) + R"("}]]})");
  }
  EXPECT_TRUE(testing::write_segment(dir.string(), STORED_AND_INDEXED, big, one_per_block));
  testing::IndexWriterOptions large_blocks;
  large_blocks.terms.entries_per_block = per_block;
  testing::SegmentSpec words;
  words.id = 2;
  std::vector<std::string> all;
  for (std::size_t i = 0; i < terms; ++i) all.push_back(word(i));
  for (std::size_t i = 0; i < terms; i += 128) {
    std::string text;
    for (std::size_t j = i; j < std::min(terms, i + 128); ++j) text += all[j] + " ";
    words.documents.push_back(R"({"field_values":[[0,{"text":")" + text + R"("}]]})");
  }
  EXPECT_TRUE(testing::write_segment(dir.string(), STORED_AND_INDEXED, words, large_blocks));
  const std::string list = "[\"" + segment_id_hex(1) + "\",\"" + segment_id_hex(2) + "\"]";
  testing::write_bytes_to_file(dir / "segments.json", Bytes(list.begin(), list.end()));
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::string> firsts;
  for (std::size_t b = 0; b < all.size(); b += per_block) firsts.push_back(all[b]);
  return firsts;
}

// Looks up each word in the term dictionary of `segment`; returns the file reads made, each
// one a block that was not cached.
std::size_t lookup_reads(const SegmentReader& segment, const std::vector<std::string>& words) {
  const testing::FileReadCounter counter;
  for (const std::string& w : words) {
    auto found = segment.term_dict()->get(testing::term_key(0, w));
    EXPECT_TRUE(found && found->has_value()) << w;
  }
  return counter.reads();
}

// Fetches documents [0, count) of the index; returns the file reads made.
std::size_t fetch_reads(const Index& index, std::uint32_t first, std::uint32_t count) {
  const testing::FileReadCounter counter;
  for (std::uint32_t d = first; d < first + count; ++d) {
    auto doc = index.doc(d);
    EXPECT_TRUE(doc && doc->has_value()) << d;
  }
  return counter.reads();
}

// The stored blocks of one segment fill the budget, fetched once and then left idle; term
// lookups in the other segment then cycle through more dictionary blocks than the bytes left
// free would hold. The idle store's least recently used blocks give way: after the first
// walk, every lookup is a hit, as on a fresh open, and the store keeps its most recently
// fetched blocks.
TEST(CacheBudget, StoredBlocksGiveWayToBusyTermLookups) {
#if defined(__SANITIZE_ADDRESS__)
  // The dictionary's blocks take a quarter of a 4 MiB budget under the sanitizer's limits: a
  // budget of 16 MiB stands for the full one here.
  constexpr BlockCacheLimits limits{std::size_t{16} << 20, std::size_t{16} << 20};
#else
  constexpr BlockCacheLimits limits = LIMITS;
#endif
  const testing::ScopedBlockCacheLimits scoped(limits);
  constexpr unsigned STORED = 70;
  const std::size_t doc_bytes = limits.budget / 64;
  testing::TempDir dir;
  const std::vector<std::string> walk =
      write_two_kinds(dir.path(), STORED, doc_bytes, 102'400, 512);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(walk.size(), 200u);

  // On a fresh open: one read per block on the first walk, none after.
  std::size_t working_set = 0;
  {
    auto fresh = Index::open(dir.str());
    ASSERT_OK(fresh);
    const SegmentReader& terms = *(*fresh)->segment_readers()[1];
    EXPECT_EQ(lookup_reads(terms, walk), walk.size());
    EXPECT_EQ(lookup_reads(terms, walk), 0u);
    working_set = terms.term_dict()->cached_bytes();
  }

  auto index = Index::open(dir.str());
  ASSERT_OK(index);
  const CacheBudget& budget = (*index)->cache_budget();
  const SegmentList readers = (*index)->segment_readers();
  EXPECT_EQ(fetch_reads(**index, 0, STORED), STORED);
  // The store fills the budget: what is left free is less than the walk's blocks take.
  ASSERT_LT(budget.available(), working_set);
  ASSERT_LT(working_set, budget.limit() / 4);

  EXPECT_EQ(lookup_reads(*readers[1], walk), walk.size());
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(lookup_reads(*readers[1], walk), 0u) << "round " << round;
  }
  EXPECT_EQ(readers[1]->term_dict()->cached_bytes(), working_set);
  EXPECT_LE(budget.used(), budget.limit());
  EXPECT_EQ(budget.used(), cached_bytes(readers));
  // The store gave way from its least recently used end: its last block is still cached,
  // its first is not.
  EXPECT_EQ(fetch_reads(**index, STORED - 1, 1), 0u);
  EXPECT_EQ(fetch_reads(**index, 0, 1), 1u);
}

// The reverse: term lookups fill the budget with dictionary blocks, then fetches from the
// other segment's store cycle through blocks that the bytes left free would not hold. The
// idle dictionary gives way: after the first round, every fetch is a hit.
TEST(CacheBudget, TermBlocksGiveWayToBusyFetches) {
  constexpr std::size_t BUDGET = std::size_t{1} << 20;
  const testing::ScopedBlockCacheLimits scoped({BUDGET, BUDGET});
  constexpr unsigned STORED = 8;
  testing::TempDir dir;
  const std::vector<std::string> walk = write_two_kinds(dir.path(), STORED, 32 << 10, 102'400, 512);
  ASSERT_FALSE(HasFailure());

  auto index = Index::open(dir.str());
  ASSERT_OK(index);
  const CacheBudget& budget = (*index)->cache_budget();
  const SegmentList readers = (*index)->segment_readers();
  EXPECT_EQ(lookup_reads(*readers[1], walk), walk.size());
  // The dictionary's blocks fill the budget: what is left free holds not one stored block.
  ASSERT_LT(budget.available(), std::size_t{32} << 10);

  EXPECT_EQ(fetch_reads(**index, 0, STORED), STORED);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(fetch_reads(**index, 0, STORED), 0u) << "round " << round;
  }
  EXPECT_GE(readers[0]->store()->cached_bytes(), STORED * (std::size_t{32} << 10));
  EXPECT_EQ(budget.used(), cached_bytes(readers));
  // The dictionary gave way from its least recently used end: its last block is still
  // cached, its first is not.
  EXPECT_EQ(lookup_reads(*readers[1], {walk.back()}), 0u);
  EXPECT_EQ(lookup_reads(*readers[1], {walk.front()}), 1u);
}

// Eight threads fetch from and look up terms in an index of 100 segments, each of one block
// that decompresses to a quarter of the budget, while one of them reloads the index now and
// then (older readers live on in the threads' snapshots): the budget never counts more than
// its limit, its count is the current readers' bytes once the snapshots are gone, and the
// memory in use stays within the budget and what eight fetches in progress hold.
TEST(CacheBudget, BoundHoldsUnderThreadsAndReloads) {
  const testing::ScopedBlockCacheLimits scoped(LIMITS);
  constexpr unsigned SEGMENTS = 100;
  constexpr int THREADS = 8;
  constexpr int OPS = 40;
  const std::size_t block = LIMITS.block_output / 4;
  testing::TempDir dir;
  std::size_t decoder = 0;
  ASSERT_NO_FATAL_FAILURE(write_index_of_large_blocks(dir.path(), SEGMENTS, block, decoder));
  auto opened = Index::open(dir.str());
  ASSERT_OK(opened);
  const std::shared_ptr<Index> index = *opened;
  const CacheBudget& budget = index->cache_budget();

  reset_peak_bytes();
  const std::size_t base = live_bytes();
  std::atomic<bool> over{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 7);
      for (int op = 0; op < OPS; ++op) {
        if (t == 0 && op % 8 == 7 && !index->reload()) ++wrong;
        const SegmentList snapshot = index->segment_readers();
        const unsigned i = 1 + rng() % SEGMENTS;
        auto postings = snapshot[i - 1]->get_postings(0, "segment");
        if (!postings || !postings->has_value()) ++wrong;
        auto doc = index->doc(first_doc_of(i));
        if (!doc || !doc->has_value() || text_of(**doc) != title(i)) ++wrong;
        if (budget.used() > budget.limit()) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::size_t peak = peak_bytes() - base;
  std::printf("budget %zu, block %zu, %d threads: peak %zu bytes above the open index\n",
              budget.limit(), block, THREADS, peak);
  EXPECT_FALSE(over.load());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(budget.used(), cached_bytes(index->segment_readers()));
  EXPECT_LE(peak, budget.limit() + THREADS * (2 * block + decoder) + (std::size_t{8} << 20));
}

}  // namespace
}  // namespace kavori

#include "structures/postings/posting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "support/byte_builder.h"
#include "support/postings_writer.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::ByteBuilder;
using testing::Posting;
using testing::serialize_postings;

// Ascending docs with gaps of 1 to max_gap, term frequencies 1 to 20.
std::vector<Posting> random_postings(std::size_t n, std::uint32_t max_gap, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Posting> out;
  std::uint32_t doc = rng() % max_gap;
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(doc, 1 + rng() % 20);
    doc += 1 + rng() % max_gap;
  }
  return out;
}

std::vector<Posting> drain(BlockPostingIterator& it) {
  std::vector<Posting> out;
  for (std::uint32_t d = it.doc(); d != TERMINATED; d = it.advance()) {
    out.emplace_back(d, it.term_freq());
  }
  return out;
}

BlockPostingList deserialized(std::span<const Posting> postings) {
  auto list = BlockPostingList::deserialize(serialize_postings(postings));
  EXPECT_TRUE(list.has_value());
  return list ? std::move(*list) : BlockPostingList();
}

// A serialised list with the given skip entries and raw data.
std::vector<std::uint8_t> raw_list(std::uint32_t doc_count, std::span<const SkipEntry> skips,
                                   std::span<const std::uint8_t> data) {
  ByteBuilder b;
  b.u32_le(doc_count).u32_le(static_cast<std::uint32_t>(skips.size()));
  for (const SkipEntry& s : skips) b.u32_le(s.first_doc).u32_le(s.last_doc).u32_le(s.offset);
  return b.u32_le(static_cast<std::uint32_t>(data.size())).raw(data).take();
}

TEST(BlockPostingList, FromPostingsLayout) {
  // Three postings, one block, each value one byte.
  const std::vector<Posting> small = {{5, 1}, {7, 2}, {130, 1}};
  auto list = BlockPostingList::from_postings(small);
  ASSERT_EQ(list.skips().size(), 1u);
  EXPECT_EQ(list.skips()[0].first_doc, 5u);
  EXPECT_EQ(list.skips()[0].last_doc, 130u);
  EXPECT_EQ(list.skips()[0].offset, 0u);
  EXPECT_EQ(std::vector(list.data().begin(), list.data().end()),
            (std::vector<std::uint8_t>{3, 5, 1, 2, 2, 123, 1}));

  // A first doc of 300 takes two varint bytes.
  const std::vector<Posting> wide = {{300, 1}};
  auto list300 = BlockPostingList::from_postings(wide);
  EXPECT_EQ(std::vector(list300.data().begin(), list300.data().end()),
            (std::vector<std::uint8_t>{1, 0xAC, 0x02, 1}));

  // 300 postings: runs of 128, 128 and 44.
  const auto many = random_postings(300, 5, 1);
  auto big = BlockPostingList::from_postings(many);
  EXPECT_EQ(big.doc_count(), 300u);
  ASSERT_EQ(big.skips().size(), 3u);
  EXPECT_EQ(big.skips()[1].first_doc, many[128].first);
  EXPECT_EQ(big.skips()[2].last_doc, many[299].first);
  auto first_block = BlockPostingList::from_postings(std::span(many).first(128));
  EXPECT_EQ(big.skips()[1].offset, first_block.data().size());
  auto it = big.iterator();
  it.load_block(2);
  EXPECT_EQ(it.block_docs().size(), 44u);

  // The writer's independent encoding gives the same bytes as deserialised.
  auto again = deserialized(many);
  EXPECT_TRUE(std::ranges::equal(again.data(), big.data()));

  auto empty = BlockPostingList::from_postings({});
  EXPECT_EQ(empty.doc_count(), 0u);
  EXPECT_TRUE(empty.skips().empty());
  EXPECT_TRUE(empty.data().empty());
}

TEST(BlockPostingIterator, RoundTrips) {
  for (const std::size_t n : {0u, 1u, 127u, 128u, 129u, 256u, 1000u, 5000u}) {
    SCOPED_TRACE(n);
    const auto postings = random_postings(n, 300, static_cast<std::uint32_t>(n));
    auto built = BlockPostingList::from_postings(postings);
    auto read = deserialized(postings);
    EXPECT_EQ(read.doc_count(), n);
    EXPECT_EQ(read.num_blocks(), (n + 127) / 128);
    auto a = built.iterator();
    auto b = read.iterator();
    EXPECT_EQ(a.exhausted(), n == 0);
    EXPECT_EQ(drain(a), postings);
    EXPECT_EQ(drain(b), postings);
    // Stays at the end.
    EXPECT_EQ(b.advance(), TERMINATED);
    EXPECT_EQ(b.doc(), TERMINATED);
    EXPECT_EQ(b.term_freq(), 0u);
    EXPECT_EQ(b.seek(0), TERMINATED);
    EXPECT_TRUE(b.exhausted());
  }
}

TEST(BlockPostingIterator, SeekEdges) {
  const auto postings = random_postings(400, 10, 7);
  auto list = BlockPostingList::from_postings(postings);
  auto it = list.iterator();
  const std::uint32_t first = postings[0].first;
  EXPECT_EQ(it.seek(first), first);  // seek to the current doc does not move
  EXPECT_EQ(it.seek(0), first);      // nor does a lower target
  EXPECT_EQ(it.position(), 0u);
  // Into the third block, by its skip entry.
  const std::uint32_t target = postings[300].first;
  EXPECT_EQ(it.seek(target), target);
  EXPECT_EQ(it.current_block(), 2u);
  EXPECT_EQ(it.term_freq(), postings[300].second);
  EXPECT_EQ(it.seek(postings[100].first), target);  // never backwards
  // Between two docs: the next one.
  if (postings[301].first > target + 1) {
    EXPECT_EQ(it.seek(target + 1), postings[301].first);
  }
  // Past the end.
  EXPECT_EQ(it.seek(postings.back().first + 1), TERMINATED);
  EXPECT_TRUE(it.exhausted());
  EXPECT_EQ(it.advance(), TERMINATED);
  // The last doc itself is found.
  auto it2 = list.iterator();
  EXPECT_EQ(it2.seek(postings.back().first), postings.back().first);
  EXPECT_EQ(it2.advance(), TERMINATED);
}

// Random advance/seek sequences against the same postings in a vector.
TEST(BlockPostingIterator, MatchesModel) {
  std::mt19937 rng(42);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = rng() % 2000;
    const std::uint32_t gap = 1 + rng() % (round % 2 == 0 ? 4 : 5000);
    const auto postings = random_postings(n, gap, rng());
    auto list = deserialized(postings);
    auto it = list.iterator();
    std::size_t model = 0;  // index into postings; n means TERMINATED
    auto model_doc = [&] { return model < n ? postings[model].first : TERMINATED; };
    const std::uint32_t max_doc = n == 0 ? 10 : postings.back().first + 10;
    for (int step = 0; step < 300 && model <= n; ++step) {
      std::uint32_t got;
      if (rng() % 2 == 0) {
        if (model < n) ++model;
        got = it.advance();
      } else {
        std::uint32_t target;
        switch (rng() % 3) {
          case 0:  // anywhere, also behind the cursor
            target = rng() % (max_doc + 1);
            break;
          case 1:
            target = model_doc() == TERMINATED ? max_doc : model_doc() + rng() % (gap * 3 + 1);
            break;
          default:
            target = model_doc() == TERMINATED ? max_doc : model_doc() + rng() % (gap * 300 + 1);
            break;
        }
        while (model < n && postings[model].first < target) ++model;
        got = it.seek(target);
      }
      ASSERT_EQ(got, model_doc()) << "step " << step;
      ASSERT_EQ(it.doc(), model_doc());
      ASSERT_EQ(it.term_freq(), model < n ? postings[model].second : 0u);
      if (model == n) break;
    }
  }
}

TEST(BlockPostingIterator, OutlivesListAndMoves) {
  const auto postings = random_postings(300, 50, 3);
  BlockPostingIterator it;
  EXPECT_EQ(it.doc(), TERMINATED);
  {
    auto list = deserialized(postings);
    it = list.iterator();
  }
  ASSERT_EQ(it.seek(postings[10].first), postings[10].first);
  BlockPostingIterator moved(std::move(it));
  EXPECT_EQ(it.doc(), TERMINATED);  // NOLINT(bugprone-use-after-move): defined as exhausted
  EXPECT_EQ(moved.doc(), postings[10].first);
  EXPECT_EQ(drain(moved), std::vector<Posting>(postings.begin() + 10, postings.end()));
}

TEST(BlockPostingIterator, LoadBlock) {
  const auto postings = random_postings(300, 5, 9);
  auto list = BlockPostingList::from_postings(postings);
  auto it = list.iterator();
  it.load_block(1);
  EXPECT_EQ(it.current_block(), 1u);
  EXPECT_EQ(it.position(), 0u);
  EXPECT_EQ(it.doc(), postings[128].first);
  // One past the last block: exhausted, block and block number kept.
  it.load_block(2);
  it.load_block(3);
  EXPECT_TRUE(it.exhausted());
  EXPECT_EQ(it.current_block(), 2u);
  EXPECT_EQ(it.block_docs().size(), 44u);
  EXPECT_EQ(it.doc(), TERMINATED);
  it.load_block(0);  // exhausted stays exhausted
  EXPECT_EQ(it.doc(), TERMINATED);
}

TEST(BlockPostingList, DeserializeRefusesShortInput) {
  const auto postings = random_postings(200, 9, 5);
  auto bytes = serialize_postings(postings);
  // Every cut, inside the header, a skip entry, D or the data, fails cleanly.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = BlockPostingList::deserialize(std::span(bytes).first(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof) << n;
    EXPECT_EQ(r.error().message, "failed to fill whole buffer") << n;
  }
  // Bytes after the data are ignored.
  bytes.insert(bytes.end(), {1, 2, 3});
  auto r = BlockPostingList::deserialize(bytes);
  ASSERT_OK(r);
  auto it = r->iterator();
  EXPECT_EQ(drain(it), postings);
  // Counts promising far more than the bytes hold are short reads, not allocations.
  for (const auto& huge : {ByteBuilder().u32_le(5).u32_le(0xFFFFFFFF).take(),
                           ByteBuilder().u32_le(5).u32_le(0).u32_le(0xFFFFFFFF).take()}) {
    auto h = BlockPostingList::deserialize(huge);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message, "failed to fill whole buffer");
  }
}

// Damaged blocks decode to fewer postings and end the iteration; they never move it backwards.
TEST(BlockPostingIterator, DamagedBlocks) {
  struct Case {
    const char* name;
    std::vector<SkipEntry> skips;
    std::vector<std::uint8_t> data;
    std::vector<Posting> expected;
  };
  const std::vector<Case> cases = {
      {"count 5, three whole pairs",
       {{1, 9, 0}},
       {5, 1, 1, 2, 2, 3, 3, 4},
       {{1, 1}, {3, 2}, {6, 3}}},
      {"count unreadable", {{1, 9, 0}}, {0x80}, {}},
      {"offset past the data", {{1, 9, 0}, {10, 20, 99}}, {1, 1, 1}, {{1, 1}}},
      {"repeated doc ends the block", {{1, 9, 0}}, {3, 4, 1, 0, 1, 2, 1}, {{4, 1}}},
      {"wrapping delta ends the block",
       {{1, 9, 0}},
       ByteBuilder().u8(3).vint(10).vint(1).vint(0xFFFFFFFF).vint(1).vint(1).vint(1).take(),
       {{10, 1}}},
      {"doc TERMINATED is not a doc",
       {{1, 9, 0}},
       ByteBuilder().u8(2).vint(1).vint(1).vint(0xFFFFFFFE).vint(1).take(),
       {{1, 1}}},
      {"next block behind ends the list",
       {{5, 6, 0}, {1, 2, 5}},
       {2, 5, 1, 1, 1, 2, 1, 1, 1, 1},
       {{5, 1}, {6, 1}}},
      {"empty block ends the list",
       {{1, 1, 0}, {2, 2, 3}, {3, 3, 4}},
       {1, 1, 1, 0, 1, 3, 1},
       {{1, 1}}},
      {"too long varint: pair left out",
       {{1, 9, 0}},
       ByteBuilder().u8(3).vint(2).vint(1).fill(9, 0x80).u8(0x80).vint(1).vint(3).vint(1).take(),
       {{2, 1}, {5, 1}}},
      {"trailing bytes of a pair cut",
       {{1, 9, 0}},
       ByteBuilder().u8(2).vint(2).vint(1).vint(3).u8(0x80).take(),
       {{2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = BlockPostingList::deserialize(raw_list(9, c.skips, c.data));
    ASSERT_OK(list);
    auto it = list->iterator();
    EXPECT_EQ(drain(it), c.expected);
    EXPECT_EQ(it.doc(), TERMINATED);
  }
}

// A doc at or past the segment's document count is no document of the segment: the list
// ends before it, built from pairs or read from bytes, walked or sought.
TEST(BlockPostingIterator, DocsPastTheSegmentEndTheList) {
  std::vector<Posting> to_300;
  for (std::uint32_t d = 0; d < 300; ++d) to_300.emplace_back(d, 1 + d % 3);
  const std::vector<Posting> first_200(to_300.begin(), to_300.begin() + 200);
  const std::vector<Posting> first_256(to_300.begin(), to_300.begin() + 256);
  const std::vector<Posting> doc_15_of_10 = {{3, 1}, {15, 2}};
  struct Case {
    const char* name;
    std::uint32_t num_docs;
    std::vector<Posting> postings;
    std::size_t block;  // postings per block of the serialised list
    std::vector<Posting> expected;
  };
  const std::vector<Case> cases = {
      {"one past the end", 10, doc_15_of_10, 128, {{3, 1}}},
      {"exactly the count", 10, {{3, 1}, {10, 2}}, 128, {{3, 1}}},
      {"ending at the last document", 300, to_300, 128, to_300},
      {"cut inside the second block", 200, to_300, 128, first_200},
      {"third block starts at the count", 256, to_300, 128, first_256},
      {"no block read after the cut", 10, {{1, 1}, {50, 1}, {5, 1}, {6, 1}}, 2, {{1, 1}}},
      {"first doc past the end", 10, {{12, 1}, {13, 1}}, 128, {}},
      {"a segment without documents", 0, {{0, 1}}, 128, {}},
      {"no count given",
       TERMINATED,
       {{7, 1}, {TERMINATED - 1, 4}},
       128,
       {{7, 1}, {TERMINATED - 1, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = BlockPostingList::deserialize(serialize_postings(c.postings, c.block), c.num_docs);
    ASSERT_OK(read);
    for (const BlockPostingList& list :
         {BlockPostingList::from_postings(c.postings, c.num_docs), *read}) {
      EXPECT_EQ(list.num_docs(), c.num_docs);
      auto walk = list.iterator();
      EXPECT_EQ(drain(walk), c.expected);
      EXPECT_TRUE(walk.exhausted());
      // Seeks land on the same postings and end where the walk ended.
      auto seek = list.iterator();
      for (const Posting& p : c.expected) {
        ASSERT_EQ(seek.seek(p.first), p.first);
        EXPECT_EQ(seek.term_freq(), p.second);
      }
      const std::uint32_t past = c.expected.empty() ? 0 : c.expected.back().first + 1;
      EXPECT_EQ(seek.seek(past), TERMINATED);
      EXPECT_TRUE(seek.exhausted());
      // No block, loaded on its own, holds a doc past the count.
      for (std::size_t b = 0; b < list.num_blocks(); ++b) {
        auto one = list.iterator();
        one.load_block(b);
        for (const std::uint32_t d : one.block_docs()) EXPECT_LT(d, c.num_docs) << b;
        EXPECT_EQ(one.exhausted(), one.doc() == TERMINATED) << b;
      }
    }
  }
  // Without a count, a list yields every doc it holds.
  auto unlimited = BlockPostingList::from_postings(doc_15_of_10);
  EXPECT_EQ(unlimited.num_docs(), TERMINATED);
  auto it = unlimited.iterator();
  EXPECT_EQ(drain(it), doc_15_of_10);
}

// load_block moves on from the block the cursor holds: the next block keeps only docs above
// it, whatever the data say, and a block that decodes to nothing leaves the cursor
// exhausted, its doc TERMINATED.
TEST(BlockPostingIterator, LoadBlockOnDamagedData) {
  struct Case {
    const char* name;
    std::vector<SkipEntry> skips;
    std::vector<std::uint8_t> data;
    std::size_t load;
    std::vector<std::uint32_t> docs;  // of the loaded block
  };
  // Block 0 at 0: docs 100, 101. Block 1 at 5: its own docs.
  const std::vector<std::uint8_t> block0 = {2, 100, 1, 1, 1};
  auto with = [&](std::vector<std::uint8_t> block1) {
    std::vector<std::uint8_t> d = block0;
    d.insert(d.end(), block1.begin(), block1.end());
    return d;
  };
  const std::vector<SkipEntry> two = {{100, 101, 0}, {102, 300, 5}};
  const std::vector<Case> cases = {
      {"next block above", two, with({2, 110, 1, 5, 1}), 1, {110, 115}},
      {"next block behind", two, with({2, 5, 1, 1, 1}), 1, {}},
      {"next block falls back inside",
       two,
       with(ByteBuilder().u8(3).vint(120).vint(1).vint(0xFFFFFFF0u).vint(1).vint(1).vint(1).take()),
       1,
       {120}},
      {"next block repeats the last doc", two, with({1, 101, 1}), 1, {}},
      {"next block of count 0", two, with({0}), 1, {}},
      {"next block offset past the data", {{100, 101, 0}, {102, 300, 99}}, block0, 1, {}},
      {"the same block again", two, with({2, 5, 1, 1, 1}), 0, {100, 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = BlockPostingList::deserialize(raw_list(4, c.skips, c.data));
    ASSERT_OK(list);
    auto it = list->iterator();
    ASSERT_EQ(it.doc(), 100u);
    it.load_block(c.load);
    const auto got = it.block_docs();
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), c.docs);
    EXPECT_EQ(it.current_block(), c.load);
    EXPECT_EQ(it.exhausted(), c.docs.empty());
    EXPECT_EQ(it.doc(), c.docs.empty() ? TERMINATED : c.docs.front());
    EXPECT_EQ(it.advance(), c.docs.size() > 1 ? c.docs[1] : TERMINATED);
  }
  // Moving back is the caller's choice: block 0 again after block 1, as from the start.
  auto list = BlockPostingList::deserialize(raw_list(4, two, with({2, 110, 1, 5, 1})));
  ASSERT_OK(list);
  auto it = list->iterator();
  it.load_block(1);
  it.load_block(0);
  EXPECT_EQ(it.doc(), 100u);
  EXPECT_EQ(it.advance(), 101u);
  EXPECT_EQ(it.advance(), 110u);
}

TEST(BlockPostingIterator, BlockOfMoreThan128DecodesInFull) {
  const auto postings = random_postings(300, 7, 11);
  auto bytes = serialize_postings(postings, 300);
  auto list = BlockPostingList::deserialize(bytes);
  ASSERT_OK(list);
  ASSERT_EQ(list->num_blocks(), 1u);
  auto it = list->iterator();
  EXPECT_EQ(it.block_docs().size(), 300u);
  EXPECT_EQ(it.seek(postings[250].first), postings[250].first);
  BlockPostingIterator moved(std::move(it));  // the spilled block moves along
  EXPECT_EQ(drain(moved), std::vector<Posting>(postings.begin() + 250, postings.end()));
}

TEST(BlockPostingIterator, SeekPastLyingSkipEntry) {
  // Block 1 claims docs up to 100 but holds only 20 and 21: the seek goes on to block 2.
  ByteBuilder data;
  data.u8(1).vint(10).vint(1);                  // block 0 at 0: doc 10
  data.u8(2).vint(20).vint(1).vint(1).vint(1);  // block 1 at 3: docs 20, 21
  data.u8(1).vint(150).vint(2);                 // block 2 at 8: doc 150
  const std::vector<SkipEntry> skips = {{10, 10, 0}, {20, 100, 3}, {150, 150, 8}};
  auto list = BlockPostingList::deserialize(raw_list(4, skips, data.bytes()));
  ASSERT_OK(list);
  auto it = list->iterator();
  EXPECT_EQ(it.seek(50), 150u);
  EXPECT_EQ(it.term_freq(), 2u);
  EXPECT_EQ(it.advance(), TERMINATED);
}

// The block view's contract (BlockCursor): a walk that reads each decoded block through
// block() from position(), and leaves it by leave_block(), sees exactly the postings of
// advance() and leaves the cursor in the same state; every block ends in the TERMINATED slot
// (frequency 0) with DOC_SLACK - 1 readable slots after it, spilled blocks and blocks cut
// at the segment's end included; and move_within_block(p) puts the cursor where seek() to
// that doc would.
TEST(BlockPostingIterator, BlockViewKeepsItsContract) {
  const auto many = random_postings(700, 9, 5);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t num_docs;
  };
  const std::vector<Case> cases = {
      {"blocks of 128", serialize_postings(many), TERMINATED},
      {"blocks of 1", serialize_postings(std::span(many).first(20), 1), TERMINATED},
      {"blocks of 300, spilled", serialize_postings(many, 300), TERMINATED},
      {"cut at the segment's end", serialize_postings(many, 300), many[400].first},
      {"repeated doc ends a block",
       raw_list(9, std::vector<SkipEntry>{{1, 9, 0}, {20, 30, 7}},
                std::vector<std::uint8_t>{3, 4, 1, 0, 1, 2, 1, 2, 20, 1, 5, 2}),
       TERMINATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = BlockPostingList::deserialize(c.bytes, c.num_docs);
    ASSERT_OK(list);
    auto reference = list->iterator();
    const std::vector<Posting> expected = drain(reference);
    ASSERT_FALSE(expected.empty());

    auto walked = list->iterator();
    auto stepped = list->iterator();
    std::vector<Posting> seen;
    while (walked.doc() != TERMINATED) {
      const BlockPostingIterator::BlockView view = walked.block();
      ASSERT_LT(walked.position(), view.len);
      EXPECT_EQ(view.docs[view.len], TERMINATED);
      EXPECT_EQ(view.term_freqs[view.len], 0u);
      // Every slot up to the last one a seek may load is readable (the sanitizers tell).
      volatile std::uint32_t sink = 0;
      for (std::size_t k = view.len; k < view.len + DOC_SLACK; ++k) sink = view.docs[k];
      (void)sink;
      for (std::size_t k = walked.position(); k < view.len; ++k) {
        if (k > walked.position()) {
          EXPECT_GT(view.docs[k], view.docs[k - 1]);
        }
        seen.emplace_back(view.docs[k], view.term_freqs[k]);
      }
      // Within the block, a move lands where the seek to the same doc does.
      for (std::size_t k = walked.position(); k < view.len; k += 3) {
        walked.move_within_block(k);
        EXPECT_EQ(walked.doc(), view.docs[k]);
        EXPECT_EQ(walked.term_freq(), view.term_freqs[k]);
        EXPECT_EQ(stepped.seek(view.docs[k]), view.docs[k]);
      }
      const std::uint32_t last = view.docs[view.len - 1];  // the view ends with the block
      const std::uint32_t next = walked.leave_block();
      // The cursor stepped by advance() from the block's last posting agrees.
      stepped.seek(last);
      ASSERT_EQ(stepped.advance(), next);
      EXPECT_EQ(walked.current_block(), stepped.current_block());
      EXPECT_EQ(walked.exhausted(), stepped.exhausted());
      EXPECT_EQ(walked.term_freq(), stepped.term_freq());
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(walked.exhausted());
  }
}

// Random bytes as a posting list: whatever the cursor does, docs strictly ascend and every
// walk ends.
TEST(BlockPostingIterator, RandomBytesNeverGoBackwards) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<SkipEntry> skips(rng() % 6);
    std::vector<std::uint8_t> data(rng() % 200);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 8);
    for (auto& s : skips) {
      s = {static_cast<std::uint32_t>(rng() % 300), static_cast<std::uint32_t>(rng() % 300),
           static_cast<std::uint32_t>(rng() % (data.size() + 5))};
    }
    auto list = BlockPostingList::deserialize(raw_list(3, skips, data));
    ASSERT_OK(list);
    auto it = list->iterator();
    for (int step = 0; step < 2000 && it.doc() != TERMINATED; ++step) {
      const std::uint32_t before = it.doc();
      if (rng() % 2 == 0) {
        ASSERT_GT(it.advance(), before) << step;
      } else {
        ASSERT_GE(it.seek(static_cast<std::uint32_t>(rng() % 400)), before) << step;
      }
    }
    // A walk of advances alone ends within the number of bytes.
    auto walk = list->iterator();
    std::size_t steps = 0;
    while (walk.doc() != TERMINATED) {
      std::uint32_t prev = walk.doc();
      ASSERT_GT(walk.advance(), prev);
      ASSERT_LE(++steps, data.size());
    }
  }
}

// ---- Block decoding: both ways of decode_block_pairs against the format read pair by pair ----

struct Decoded {
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> tfs;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// The pairs after a block's count read with the checked varint, one at a time, as the format
// and the cursor's ordering rule say.
Decoded decode_by_the_format(std::span<const std::uint8_t> bytes, std::uint64_t count,
                             std::uint32_t min_doc) {
  Decoded out;
  ByteReader reader(bytes);
  std::uint32_t prev = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    auto value = reader.read_vint();
    auto tf = reader.read_vint();
    if (!value || !tf) {
      if (reader.empty()) break;
      continue;
    }
    const std::uint32_t doc = prev + static_cast<std::uint32_t>(*value);
    if (doc < min_doc || doc == TERMINATED) break;
    out.docs.push_back(doc);
    out.tfs.push_back(static_cast<std::uint32_t>(*tf));
    prev = doc;
    min_doc = doc + 1;
  }
  return out;
}

Decoded decode_with(std::span<const std::uint8_t> bytes, std::uint64_t count, std::uint32_t min_doc,
                    PairDecoding decoding) {
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.size() / 2));
  // Guard slots after the room, to catch a write past it.
  constexpr std::uint32_t GUARD = 0xA5A5A5A5u;
  std::vector<std::uint32_t> docs(room + 16, GUARD);
  std::vector<std::uint32_t> tfs(room + 16, GUARD);
  const std::size_t n =
      decode_block_pairs(bytes, count, min_doc, docs.data(), tfs.data(), decoding);
  EXPECT_LE(n, room);
  for (std::size_t i = room; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i], GUARD) << "written past the room at " << i;
    EXPECT_EQ(tfs[i], GUARD) << "written past the room at " << i;
  }
  docs.resize(n);
  tfs.resize(n);
  return {docs, tfs};
}

// The pairs of `n` postings from `first` on, each field multi-byte with probability `wide`.
std::vector<std::uint8_t> random_pairs(std::mt19937& rng, std::size_t n, std::uint32_t first,
                                       double wide) {
  std::bernoulli_distribution multi(wide);
  ByteBuilder b;
  b.vint(first);
  b.vint(multi(rng) ? 128 + rng() % 100000 : rng() % 128);
  for (std::size_t i = 1; i < n; ++i) {
    b.vint(multi(rng) ? 128 + rng() % 100000 : 1 + rng() % 127);
    b.vint(multi(rng) ? 128 + rng() % 100000 : rng() % 128);
  }
  return b.take();
}

void expect_all_decodings_agree(std::span<const std::uint8_t> bytes, std::uint64_t count,
                                std::uint32_t min_doc) {
  const Decoded expected = decode_by_the_format(bytes, count, min_doc);
  EXPECT_EQ(decode_with(bytes, count, min_doc, PairDecoding::Scalar), expected) << "scalar";
  EXPECT_EQ(decode_with(bytes, count, min_doc, PairDecoding::Simd), expected) << "simd";
}

TEST(DecodeBlockPairs, EveryLengthAndMixOfPairWidths) {
  std::mt19937 rng(2024);
  for (std::size_t n = 1; n <= POSTING_BLOCK_SIZE; ++n) {
    for (const double wide : {0.0, 0.02, 0.2, 0.6, 1.0}) {
      SCOPED_TRACE("length " + std::to_string(n) + ", wide " + std::to_string(wide));
      const std::uint32_t first = rng() % 3 == 0 ? rng() % (1u << 30) : rng() % 200;
      const auto bytes = random_pairs(rng, n, first, wide);
      const Decoded d = decode_by_the_format(bytes, n, 0);
      EXPECT_EQ(d.docs.size(), n) << "every pair sound unless the docs passed 2^32";
      expect_all_decodings_agree(bytes, n, 0);
      // A floor from the block before, above and below the first doc.
      expect_all_decodings_agree(bytes, n, first);
      expect_all_decodings_agree(bytes, n, first + 1);
      // Counts that disagree with the pairs: fewer, and more than the bytes hold.
      expect_all_decodings_agree(bytes, n / 2, 0);
      expect_all_decodings_agree(bytes, n + 1 + rng() % 1000, 0);
      expect_all_decodings_agree(bytes, std::numeric_limits<std::uint64_t>::max(), 0);
    }
  }
}

TEST(DecodeBlockPairs, DamagedBlocks) {
  std::mt19937 rng(77);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t n = 1 + rng() % POSTING_BLOCK_SIZE;
    auto bytes = random_pairs(rng, n, rng() % 1000, rng() % 2 == 0 ? 0.0 : 0.05);
    switch (round % 6) {
      case 0:  // bytes changed at random
        for (int k = 1 + rng() % 4; k > 0; --k)
          bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:  // a zero doc value: a repeated doc
        bytes[2 * (rng() % n)] = 0;
        break;
      case 2:  // cut anywhere
        bytes.resize(rng() % bytes.size());
        break;
      case 3: {  // a varint of ten bytes or more somewhere
        const std::size_t at = 2 * (rng() % n);
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), 9 + rng() % 3, 0x80);
        break;
      }
      case 4: {  // docs that reach the top of the id range
        ByteBuilder b;
        b.vint(TERMINATED - 1 - rng() % 2000).vint(1);
        for (std::size_t i = 1; i < n; ++i) b.u8(static_cast<std::uint8_t>(1 + rng() % 127)).u8(1);
        bytes = b.take();
        break;
      }
      default:  // high bits set at random
        for (auto& b : bytes) {
          if (rng() % 16 == 0) b |= 0x80;
        }
        break;
    }
    const std::uint32_t min_doc = rng() % 3 == 0 ? rng() % 2000 : 0;
    expect_all_decodings_agree(bytes, rng() % 2 == 0 ? n : n + rng() % 300, min_doc);
  }
  // Random bytes of every length.
  for (std::size_t len = 0; len < 300; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 5 == 0 ? rng() : rng() % 4);
    expect_all_decodings_agree(bytes, len, 0);
  }
}

// The seek's search within a block against the scan doc by doc: every start, every target
// around every doc, blocks of every length, docs near both ends of the id range.
TEST(FirstDocAtOrAbove, MatchesTheScan) {
  std::mt19937 rng(5);
  for (std::size_t len = 1; len <= POSTING_BLOCK_SIZE; ++len) {
    std::vector<std::uint32_t> docs;
    std::uint32_t doc = len % 3 == 0 ? 0x7FFFFFF0u : len % 3 == 1 ? TERMINATED - 3 * 128 - 10 : 0;
    for (std::size_t i = 0; i < len; ++i) {
      docs.push_back(doc);
      doc += 1 + rng() % 3;
    }
    docs.push_back(TERMINATED);
    // What follows the TERMINATED slot is whatever an earlier block left.
    for (std::size_t i = 1; i < DOC_SLACK; ++i) docs.push_back(static_cast<std::uint32_t>(rng()));
    for (std::size_t from = 0; from <= len; ++from) {
      for (std::size_t at = from; at <= len; ++at) {
        for (const std::uint32_t target : {docs[at], docs[at] - 1, docs[at] + 1}) {
          if (from > 0 && target <= docs[from - 1]) continue;  // the seek never asks this
          std::size_t expected = from;
          while (docs[expected] < target) ++expected;
          ASSERT_EQ(first_doc_at_or_above(docs.data(), from, target), expected)
              << "length " << len << " from " << from << " target " << target;
        }
      }
    }
  }
}

// The cursor over lists in blocks of every length, one-byte and longer pairs mixed: walks and
// seeks give the postings written.
TEST(BlockPostingIterator, EveryBlockLength) {
  std::mt19937 rng(99);
  for (std::size_t block = 1; block <= POSTING_BLOCK_SIZE; ++block) {
    SCOPED_TRACE("block length " + std::to_string(block));
    std::vector<Posting> postings;
    std::uint32_t doc = rng() % 300;
    for (std::size_t i = 0, n = block * 3 + rng() % block; i < n; ++i) {
      const bool wide = rng() % 8 == 0;
      postings.emplace_back(doc, wide ? 128 + rng() % 5000 : 1 + rng() % 5);
      doc += wide ? 128 + rng() % 3000 : 1 + rng() % 4;
    }
    auto list = BlockPostingList::deserialize(serialize_postings(postings, block));
    ASSERT_OK(list);
    auto walk = list->iterator();
    ASSERT_EQ(drain(walk), postings);
    auto it = list->iterator();
    std::size_t model = 0;
    while (model < postings.size()) {
      const std::uint32_t target = postings[model].first + 1 + rng() % 40;
      while (model < postings.size() && postings[model].first < target) ++model;
      const std::uint32_t expected = model < postings.size() ? postings[model].first : TERMINATED;
      ASSERT_EQ(it.seek(target), expected);
      ASSERT_EQ(it.term_freq(), model < postings.size() ? postings[model].second : 0u);
    }
  }
}

}  // namespace
}  // namespace kavori

#include "structures/block_cache.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "segment/store.h"
#include "structures/sstable.h"
#include "support/alloc_tracker.h"
#include "support/cache_limits.h"
#include "support/sstable_writer.h"
#include "support/store_files.h"
#include "support/store_writer.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using Bytes = std::vector<std::uint8_t>;

Block block(std::uint8_t tag, std::size_t size = 1) {
  return std::make_shared<const Bytes>(size, tag);
}

// The cached block under `key`, or null on a miss.
template <class Key>
Block hit(LruCache<Key>& c, Key key) {
  auto entry = c.get(key);
  if (!entry) return nullptr;
  EXPECT_TRUE(entry->has_value());
  return entry->has_value() ? **entry : nullptr;
}

// The cache's keys, least recently used first, checked against the map as well.
std::vector<std::uint64_t> keys(LruCache<std::uint64_t>& c) {
  EXPECT_EQ(c.order().size(), c.size());
  return c.order();
}

TEST(LruCache, OrderCases) {
  constexpr std::uint64_t A = 10, B = 20, C = 30, D = 40;
  struct Op {
    enum { Insert, Get } what;
    std::uint64_t key;
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Op> ops;
    std::vector<std::uint64_t> order;  // afterwards, least recently used first
  };
  const Case cases[] = {
      {"get refreshes: B is evicted",
       2,
       {{Op::Insert, A}, {Op::Insert, B}, {Op::Get, A}, {Op::Insert, C}},
       {A, C}},
      {"no get: A is evicted", 2, {{Op::Insert, A}, {Op::Insert, B}, {Op::Insert, C}}, {B, C}},
      {"get of an absent key changes nothing",
       3,
       {{Op::Insert, A}, {Op::Insert, B}, {Op::Get, D}},
       {A, B}},
      {"reinsert moves to the back once",
       3,
       {{Op::Insert, A}, {Op::Insert, B}, {Op::Insert, C}, {Op::Insert, A}},
       {B, C, A}},
      // The full-cache check runs before the key is looked at, so a reinsert into a full
      // cache still evicts the front.
      {"reinsert into a full cache evicts first",
       2,
       {{Op::Insert, A}, {Op::Insert, B}, {Op::Insert, B}},
       {B}},
      {"capacity 0 behaves as 1", 0, {{Op::Insert, A}, {Op::Insert, B}}, {B}},
      {"capacity 1", 1, {{Op::Insert, A}, {Op::Get, A}, {Op::Insert, B}, {Op::Get, A}}, {B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LruCache<std::uint64_t> cache(c.capacity);
    for (const auto& op : c.ops) {
      if (op.what == Op::Insert) {
        cache.insert(op.key, block(static_cast<std::uint8_t>(op.key)));
      } else {
        (void)cache.get(op.key);
      }
    }
    EXPECT_EQ(keys(cache), c.order);
    for (auto k : c.order) {
      Block b = hit(cache, k);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ((*b)[0], k);
    }
  }
}

TEST(LruCache, ReplaceAndShareBlocks) {
  LruCache<std::uint32_t> cache(4);
  Block first = block(1);
  cache.insert(7, first);
  EXPECT_EQ(first.use_count(), 2);  // the caller's and the cache's
  Block shared = hit(cache, 7u);
  EXPECT_EQ(shared.get(), first.get());  // a hit shares, never copies

  cache.insert(7, block(2));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ((*hit(cache, 7u))[0], 2);
  EXPECT_EQ(first.use_count(), 2);  // the cache dropped its reference, `shared` still holds one

  // Eviction never pulls a block from under a reader.
  LruCache<std::uint32_t> small(1);
  small.insert(1, block(9));
  Block held = hit(small, 1u);
  small.insert(2, block(8));
  EXPECT_FALSE(small.get(1).has_value());
  EXPECT_EQ((*held)[0], 9);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(LruCache, EmptyCacheMisses) {
  LruCache<std::uint64_t> cache(256);
  EXPECT_FALSE(cache.get(0).has_value());
  EXPECT_TRUE(cache.order().empty());
}

TEST(LruCache, AgreesWithAPlainModelOnRandomOperations) {
  // Seeded random inserts, reinserts and lookups over few keys, so that keys share slots,
  // runs wrap around the table's end and removals move later keys back; checked after every
  // operation against a model of the rules: a list in recency order, evicting its front.
  for (std::size_t capacity : {1u, 2u, 5u, 8u, 33u, 256u}) {
    for (std::uint32_t key_range : {3u, 40u, 1000u}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << ", keys " << key_range);
      std::mt19937 rng(capacity * 7919 + key_range);
      LruCache<std::uint32_t> cache(capacity);
      std::vector<std::pair<std::uint32_t, std::uint8_t>> model;  // least recently used first
      auto in_model = [&](std::uint32_t key) {
        return std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == key; });
      };
      for (int step = 0; step < 3000; ++step) {
        const std::uint32_t key = static_cast<std::uint32_t>(rng() % key_range) * 16;
        if (rng() % 3 == 0) {
          const auto it = in_model(key);
          const Block b = hit(cache, key);
          ASSERT_EQ(b != nullptr, it != model.end()) << "step " << step;
          if (it != model.end()) {
            EXPECT_EQ((*b)[0], it->second);
            std::rotate(it, it + 1, model.end());
          }
        } else {
          const auto tag = static_cast<std::uint8_t>(rng());
          cache.insert(key, block(tag));
          while (model.size() >= capacity && !model.empty()) model.erase(model.begin());
          if (auto it = in_model(key); it != model.end()) model.erase(it);
          model.emplace_back(key, tag);
        }
        ASSERT_EQ(cache.size(), model.size()) << "step " << step;
        std::vector<std::uint32_t> keys;
        for (const auto& [k, tag] : model) keys.push_back(k);
        ASSERT_EQ(cache.order(), keys) << "step " << step;
      }
      // Every key still found where it is, with its own block (a copy, so the order stays).
      LruCache<std::uint32_t> copy = cache;
      for (const auto& [k, tag] : model) {
        const Block b = hit(copy, k);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ((*b)[0], tag);
      }
    }
  }
}

TEST(BlockCache, ConcurrentUseKeepsTheBound) {
  BlockCache<std::uint64_t> cache(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (std::uint64_t i = 0; i < 2000; ++i) {
        const std::uint64_t key = (i * 7 + static_cast<std::uint64_t>(t)) % 16;
        auto b = cache.get(key);
        if (!b) {
          cache.insert(key, block(static_cast<std::uint8_t>(key)));
        } else {
          ASSERT_TRUE(b->has_value());
          ASSERT_EQ((***b)[0], key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 8u);
}

TEST(LruCache, BudgetCases) {
  constexpr std::uint64_t A = 1, B = 2, C = 3, D = 4;
  const std::string failure_text(20, 'x');
  struct Op {
    enum { Insert, Fail, Get } what;
    std::uint64_t key;
    std::size_t size = 0;  // of the inserted block
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Op> ops;
    std::vector<std::uint64_t> order;
  };
  // Budget 100 bytes throughout.
  const Case cases[] = {
      {"evicts the least recently used until the bytes fit",
       8,
       {{Op::Insert, A, 40}, {Op::Insert, B, 40}, {Op::Get, A}, {Op::Insert, C, 50}},
       {A, C}},
      {"evicts as many as it takes",
       8,
       {{Op::Insert, A, 30}, {Op::Insert, B, 30}, {Op::Insert, C, 30}, {Op::Insert, D, 90}},
       {D}},
      {"exactly the budget is kept", 8, {{Op::Insert, A, 40}, {Op::Insert, B, 100}}, {B}},
      {"larger than the budget: not kept, nothing evicted",
       8,
       {{Op::Insert, A, 40}, {Op::Insert, B, 101}},
       {A}},
      {"the count still bounds small blocks",
       2,
       {{Op::Insert, A, 10}, {Op::Insert, B, 10}, {Op::Insert, C, 10}},
       {B, C}},
      {"a reinsert counts the new block's bytes",
       8,
       {{Op::Insert, A, 40}, {Op::Insert, B, 40}, {Op::Insert, A, 60}},
       {B, A}},
      {"a failure counts its text",
       8,
       {{Op::Insert, A, 90}, {Op::Fail, B}, {Op::Insert, C, 70}},
       {B, C}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LruCache<std::uint64_t> cache(c.capacity, 100);
    for (const auto& op : c.ops) {
      if (op.what == Op::Insert) {
        cache.insert(op.key, block(static_cast<std::uint8_t>(op.key), op.size));
      } else if (op.what == Op::Fail) {
        cache.insert(op.key, std::unexpected(invalid_data(failure_text)));
      } else {
        (void)cache.get(op.key);
      }
      std::size_t sum = 0;  // looked up in a copy, whose order may change
      LruCache<std::uint64_t> copy = cache;
      for (auto k : cache.order()) sum += LruCache<std::uint64_t>::bytes_of(*copy.get(k));
      EXPECT_EQ(cache.bytes(), sum);
      EXPECT_LE(cache.bytes(), 100u);
    }
    EXPECT_EQ(keys(cache), c.order);
  }
  // A remembered failure answers as it was stored.
  LruCache<std::uint64_t> cache(4, 100);
  cache.insert(A, std::unexpected(IoError{IoErrorKind::Other, "Unknown frame descriptor", 0}));
  auto entry = cache.get(A);
  ASSERT_TRUE(entry.has_value());
  ASSERT_FALSE(entry->has_value());
  EXPECT_EQ(entry->error().kind, IoErrorKind::Other);
  EXPECT_EQ(entry->error().message, "Unknown frame descriptor");
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One zstd frame whose header announces no content size.
Bytes frame_without_size(const Bytes& content) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(content.size()));
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{content.data(), content.size(), 0};
  EXPECT_EQ(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  return out;
}

TEST(BlockCache, RemembersFailedDecompressionsOnly) {
  // A test-only output limit of 16 KiB stands for the real one.
  const testing::ScopedBlockCacheLimits limits({BLOCK_CACHE_BUDGET, 16 << 10});
  const Bytes garbage = text_bytes("not a zstd frame");
  const Bytes too_large = frame_without_size(Bytes(64 << 10, 'q'));
  const Bytes good = testing::zstd_frame(text_bytes("a good block"));
  Bytes file = garbage;
  file.insert(file.end(), too_large.begin(), too_large.end());
  file.insert(file.end(), good.begin(), good.end());
  testing::TempDir dir;
  testing::write_bytes_to_file(dir.path() / "blocks", file);
  auto handle = FsDirectory(dir.str()).open_lazy("blocks");
  ASSERT_OK(handle);
  const FileSlice slice(*handle, 0, file.size());
  const std::uint64_t g0 = 0, g1 = garbage.size(), t1 = g1 + too_large.size(),
                      ok1 = t1 + good.size();

  struct Case {
    const char* name;
    std::uint64_t key, start, end;
    const char* message;  // null: the block loads
    bool remembered;
  };
  const Case cases[] = {
      {"not a frame", 1, g0, g1, "Unknown frame descriptor", true},
      {"past the limit", 2, g1, t1, "Decompressed block exceeds the limit of 16384 bytes", true},
      {"a good block", 3, t1, ok1, nullptr, true},
      {"a read past the slice", 4, t1, ok1 + 1, "", false},
  };
  BlockCache<std::uint64_t> cache(8);
  std::size_t kept = 0, kept_bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first_text;
    for (int call = 0; call < 2; ++call) {
      const std::uint64_t before = detail::decompressions_on_this_thread();
      auto r = cache.load(c.key, slice, c.start, c.end, nullptr);
      const std::uint64_t decoded = detail::decompressions_on_this_thread() - before;
      if (c.message == nullptr) {
        ASSERT_OK(r);
        EXPECT_EQ(**r, text_bytes("a good block"));
      } else {
        ASSERT_FALSE(r.has_value());
        if (*c.message != '\0') {
          EXPECT_EQ(r.error().message, c.message);
        }
        if (call == 0) first_text = r.error().message;
        EXPECT_EQ(std::string(r.error().message), first_text);
      }
      const bool read_fails = !c.remembered;
      // A remembered answer decodes nothing the second time; a failed read decodes nothing.
      EXPECT_EQ(decoded, read_fails || (call == 1 && c.remembered) ? 0u : 1u) << "call " << call;
    }
    if (c.remembered) {
      ++kept;
      kept_bytes += c.message != nullptr ? std::string_view(c.message).size()
                                         : text_bytes("a good block").size();
    }
    EXPECT_EQ(cache.size(), kept);
    EXPECT_EQ(cache.bytes(), kept_bytes);
  }

  // Failures are kept within the count like blocks: with room for one, the failure goes
  // when another block comes, and is decoded again next time.
  BlockCache<std::uint64_t> one(1);
  const std::uint64_t before = detail::decompressions_on_this_thread();
  EXPECT_FALSE(one.load(1, slice, g0, g1, nullptr).has_value());
  EXPECT_FALSE(one.load(1, slice, g0, g1, nullptr).has_value());
  ASSERT_OK(one.load(3, slice, t1, ok1, nullptr));
  EXPECT_FALSE(one.load(1, slice, g0, g1, nullptr).has_value());
  EXPECT_EQ(detail::decompressions_on_this_thread() - before, 3u);
}

// Readers whose every block decompresses to about 512 KiB (a tiny file), with a budget of
// 1 MiB: whatever the order of lookups, every lookup answers, the cache never holds more
// than the budget and the memory in use stays near it, where the count alone (256 blocks)
// would let every block stay.
TEST(BlockCache, LargeBlocksStayWithinTheBudget) {
  constexpr std::size_t BUDGET = std::size_t{1} << 20;
  constexpr std::size_t BLOCK = std::size_t{512} << 10;
  constexpr std::uint32_t BLOCKS = 32;
  const testing::ScopedBlockCacheLimits limits({BUDGET, MAX_BLOCK_OUTPUT});
  // Lookups in order, backwards, and strided, twice over.
  std::vector<std::uint32_t> order;
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t i = 0; i < BLOCKS; ++i) order.push_back(i);
    for (std::uint32_t i = BLOCKS; i-- > 0;) order.push_back(i);
    for (std::uint32_t i = 0; i < BLOCKS; ++i) order.push_back(i * 7 % BLOCKS);
  }
  auto check = [&](const char* what, auto&& lookup, auto&& cached_bytes) {
    SCOPED_TRACE(what);
    reset_peak_bytes();
    const std::size_t base = live_bytes();
    std::size_t most = 0;
    for (std::uint32_t i : order) {
      ASSERT_TRUE(lookup(i)) << i;
      most = std::max(most, cached_bytes());
    }
    EXPECT_LE(most, BUDGET);
    EXPECT_GT(most, BLOCK);  // blocks were kept, two at a time
    // The budget, a block on its way in, the value taken from it: far below the 16 MiB of
    // all the blocks.
    EXPECT_LE(peak_bytes() - base, BUDGET + 4 * BLOCK);
  };
  testing::TempDir dir;

  // The document store: one document per block, its text of 512 KiB less a little.
  {
    testing::StoreWriterOptions one_per_block;
    one_per_block.docs_per_block = 1;
    testing::StoreWriter w(one_per_block);
    auto record = [](std::uint32_t i, std::size_t n) {
      return R"({"field_values":[[0,{"text":")" + std::string(n, static_cast<char>('a' + i % 26)) +
             R"("}]]})";
    };
    for (std::uint32_t i = 0; i < BLOCKS; ++i) w.add(record(i, BLOCK - 64));
    testing::write_bytes_to_file(dir.path() / "s.store", w.finish());
    auto handle = FsDirectory(dir.str()).open_lazy("s.store");
    ASSERT_OK(handle);
    auto store = StoreReader::open(std::move(*handle), 256);
    ASSERT_OK(store);
    const Schema schema;
    check(
        "store",
        [&](std::uint32_t i) {
          auto doc = (*store)->get(i, schema);
          return doc && doc->has_value() && (**doc).field_values.size() == 1;
        },
        [&] { return (*store)->cached_bytes(); });
  }

  // The term dictionary: one short key per block, followed by a key of 512 KiB.
  {
    std::vector<testing::TermEntry> entries;
    for (std::uint32_t i = 0; i < BLOCKS; ++i) {
      char term[16];
      std::snprintf(term, sizeof term, "k%04u", static_cast<unsigned>(i));
      entries.push_back({testing::term_key(0, term), TermInfo::make_external(1, i, 10)});
      entries.push_back({testing::term_key(0, std::string(term) + std::string(BLOCK, 'z')),
                         TermInfo::make_external(1, i, 10)});
    }
    testing::SSTableWriterOptions options;
    options.entries_per_block = 2;
    const testing::TermsFile file(testing::write_sstable(entries, options).bytes);
    auto table = file.open(256);
    ASSERT_OK(table);
    check(
        "term dictionary",
        [&](std::uint32_t i) {
          auto info = (*table)->get(entries[2 * i].key);
          return info && info->has_value() && (**info).postings_offset == i;
        },
        [&] { return (*table)->cached_bytes(); });
  }
}

// A block larger than the whole budget is decoded for the lookup and not kept. (Only test
// limits allow it: by default the budget is the block limit.)
TEST(BlockCache, BlockLargerThanTheBudgetIsNotKept) {
  const testing::ScopedBlockCacheLimits limits({std::size_t{64} << 10, MAX_BLOCK_OUTPUT});
  const Bytes big(100 << 10, 'b');
  const Bytes frame = testing::zstd_frame(big);
  testing::TempDir dir;
  testing::write_bytes_to_file(dir.path() / "big", frame);
  auto handle = FsDirectory(dir.str()).open_lazy("big");
  ASSERT_OK(handle);
  const FileSlice slice(*handle, 0, frame.size());
  BlockCache<std::uint64_t> cache(8);
  for (int call = 0; call < 2; ++call) {
    const std::uint64_t before = detail::decompressions_on_this_thread();
    auto r = cache.load(0, slice, 0, frame.size(), nullptr);
    ASSERT_OK(r);
    EXPECT_EQ(**r, big);
    EXPECT_EQ(detail::decompressions_on_this_thread() - before, 1u);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
  }
}

}  // namespace
}  // namespace kavori

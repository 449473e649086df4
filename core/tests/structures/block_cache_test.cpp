#include "structures/block_cache.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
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

// The order, after checking that peeking at every key of it left it as it was.
template <class Key>
std::vector<Key> keys_before_peeks(const LruCache<Key>& c) {
  const std::vector<Key> before = c.order();
  for (Key k : before) EXPECT_NE(c.peek(k), nullptr);
  EXPECT_EQ(c.order(), before);
  return before;
}

// The bytes of the entries the cache holds, added up from the entries themselves.
template <class Key>
std::size_t bytes_held(const LruCache<Key>& c) {
  std::size_t sum = 0;
  for (Key k : c.order()) {
    const auto* entry = c.peek(k);
    EXPECT_NE(entry, nullptr);
    if (entry != nullptr) sum += LruCache<Key>::bytes_of(*entry);
  }
  return sum;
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
      // A held key is replaced where it is: a full cache evicts nothing for it.
      {"reinsert into a full cache evicts nothing",
       2,
       {{Op::Insert, A}, {Op::Insert, B}, {Op::Insert, B}},
       {A, B}},
      {"reinsert of the least recently used key into a full cache",
       2,
       {{Op::Insert, A}, {Op::Insert, B}, {Op::Insert, A}},
       {B, A}},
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
          if (auto it = in_model(key); it != model.end()) {
            model.erase(it);  // replaced in place: nothing else goes
          } else {
            while (model.size() >= capacity && !model.empty()) model.erase(model.begin());
          }
          model.emplace_back(key, tag);
        }
        ASSERT_EQ(cache.size(), model.size()) << "step " << step;
        std::vector<std::uint32_t> keys;
        for (const auto& [k, tag] : model) keys.push_back(k);
        ASSERT_EQ(cache.order(), keys) << "step " << step;
      }
      // Every key still found where it is, with its own block (peeked, so the order stays).
      for (const auto& [k, tag] : model) {
        const LruCache<std::uint32_t>::Entry* entry = cache.peek(k);
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry->has_value());
        EXPECT_EQ((**entry)->at(0), tag);
      }
      EXPECT_EQ(cache.order(), keys_before_peeks(cache));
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
      EXPECT_EQ(cache.bytes(), bytes_held(cache));
      EXPECT_EQ(cache.budget().used(), cache.bytes());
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

// Inserting a key the cache holds replaces its entry where it is and makes it the most
// recently used: no other entry goes for it, unless the new entry is larger and the budget
// (100 bytes) has no room for the difference.
TEST(LruCache, ReinsertReplacesInPlace) {
  constexpr std::uint64_t A = 1, B = 2, C = 3;
  constexpr std::uint8_t NEW = 0xEE;  // the tag of the reinserted block
  struct Held {
    std::uint64_t key;
    std::size_t size;  // 0: a failure of FAILURE_TEXT bytes
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Held> before;  // inserted in this order
    Held again;                // then reinserted, tagged NEW
    std::vector<std::uint64_t> order;
    bool replaced;  // whether the key now holds the NEW block
  };
  const std::string failure_text(20, 'f');
  const Case cases[] = {
      {"full by count, same size", 3, {{A, 10}, {B, 10}, {C, 10}}, {B, 10}, {A, C, B}, true},
      {"full by count, the least recently used key",
       3,
       {{A, 10}, {B, 10}, {C, 10}},
       {A, 10},
       {B, C, A},
       true},
      {"full by bytes, same size", 8, {{A, 50}, {B, 50}}, {A, 50}, {B, A}, true},
      {"smaller", 8, {{A, 60}, {B, 40}}, {A, 20}, {B, A}, true},
      {"larger, the budget has room", 8, {{A, 30}, {B, 30}}, {A, 60}, {B, A}, true},
      {"larger, room only by evicting the least recently used other",
       8,
       {{A, 30}, {B, 30}, {C, 30}},
       {B, 50},
       {C, B},
       true},
      {"larger, the key itself the least recently used",
       8,
       {{A, 30}, {B, 30}, {C, 30}},
       {A, 50},
       {C, A},
       true},
      {"larger than the whole budget: unchanged", 8, {{A, 30}, {B, 30}}, {A, 101}, {A, B}, false},
      {"a failure replaced by a block", 2, {{A, 0}, {B, 10}}, {A, 10}, {B, A}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LruCache<std::uint64_t> cache(c.capacity, 100);
    auto entry_of = [&](const Held& h, std::uint8_t tag) -> LruCache<std::uint64_t>::Entry {
      if (h.size == 0) return std::unexpected(invalid_data(failure_text));
      return block(tag, h.size);
    };
    for (const Held& h : c.before)
      cache.insert(h.key, entry_of(h, static_cast<std::uint8_t>(h.key)));
    ASSERT_EQ(cache.size(), c.before.size());
    cache.insert(c.again.key, entry_of(c.again, NEW));

    EXPECT_EQ(keys(cache), c.order);
    EXPECT_EQ(cache.bytes(), bytes_held(cache));
    EXPECT_EQ(cache.budget().used(), cache.bytes());
    for (std::uint64_t k : c.order) {
      const auto* entry = cache.peek(k);
      ASSERT_NE(entry, nullptr);
      if (k == c.again.key && c.replaced) {
        ASSERT_TRUE(entry->has_value());
        EXPECT_EQ((**entry)->size(), c.again.size);
        EXPECT_EQ((**entry)->at(0), NEW);
      } else if (entry->has_value()) {
        EXPECT_EQ((**entry)->at(0), k);  // every other entry is the one first inserted
      }
    }
  }
}

// Caches drawing on one budget (100 bytes): together they keep at most its bytes, and their
// entries give way in one least-recently-used order: when an entry finds no room, the least
// recently used entries of the budget go, whichever cache holds them, so an idle cache's
// entries go before a busy one's; a cache that goes gives its bytes back.
TEST(BlockCache, SharedBudgetCases) {
  constexpr std::uint64_t A = 1, B = 2, C = 3, D = 4, E = 5, F = 6;
  struct Op {
    int cache;  // 0 or 1
    enum { Insert, Get, Drop } what;
    std::uint64_t key = 0;
    std::size_t size = 0;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::uint64_t> order[2];  // afterwards; a dropped cache holds nothing
  };
  const Case cases[] = {
      {"the second cache keeps what the first left free",
       {{0, Op::Insert, A, 60}, {1, Op::Insert, B, 40}},
       {{A}, {B}}},
      {"no room and nothing of its own: the other cache's oldest entry gives way",
       {{0, Op::Insert, A, 60}, {0, Op::Insert, B, 40}, {1, Op::Insert, C, 30}},
       {{B}, {C}}},
      {"an idle cache's entries give way before the busy cache's own",
       {{0, Op::Insert, A, 50},
        {1, Op::Insert, B, 30},
        {1, Op::Insert, C, 20},
        {1, Op::Insert, D, 40}},
       {{}, {B, C, D}}},
      {"a hit renews an entry against the other cache's",
       {{0, Op::Insert, A, 50}, {1, Op::Insert, B, 30}, {0, Op::Get, A}, {1, Op::Insert, C, 40}},
       {{A}, {C}}},
      {"as many as it takes, oldest first across the caches",
       {{0, Op::Insert, A, 20},
        {1, Op::Insert, B, 20},
        {0, Op::Insert, C, 20},
        {1, Op::Insert, D, 20},
        {0, Op::Insert, E, 20},
        {1, Op::Insert, F, 50}},
       {{E}, {D, F}}},
      {"a dropped cache gives its bytes back",
       {{0, Op::Insert, A, 80}, {0, Op::Drop}, {1, Op::Insert, B, 90}},
       {{}, {B}}},
      {"a reinsert that grows makes room the same way",
       {{0, Op::Insert, A, 50}, {1, Op::Insert, B, 30}, {1, Op::Insert, B, 60}},
       {{}, {B}}},
      {"larger than the whole budget: not kept, nothing gives way",
       {{0, Op::Insert, A, 50}, {1, Op::Insert, B, 101}},
       {{A}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<CacheBudget>(100);
    std::unique_ptr<BlockCache<std::uint64_t>> caches[2] = {
        std::make_unique<BlockCache<std::uint64_t>>(8, budget),
        std::make_unique<BlockCache<std::uint64_t>>(8, budget)};
    for (const Op& op : c.ops) {
      if (op.what == Op::Drop) {
        caches[op.cache].reset();
      } else if (op.what == Op::Get) {
        EXPECT_TRUE(caches[op.cache]->get(op.key).has_value());
      } else {
        caches[op.cache]->insert(op.key, block(static_cast<std::uint8_t>(op.key), op.size));
      }
      std::size_t held = 0;
      for (const auto& cache : caches) {
        if (cache) held += cache->bytes();
      }
      EXPECT_EQ(budget->used(), held);
      EXPECT_LE(held, 100u);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(caches[i] ? caches[i]->keys() : std::vector<std::uint64_t>{}, c.order[i])
          << "cache " << i;
    }
  }
}

// Threads with a cache each, all on one budget, inserting blocks of many sizes and
// reinserting held keys: the budget's count is always the caches' bytes (no byte lost or
// counted twice), and it is zero again once the caches are gone.
TEST(BlockCache, CachesOnOneBudgetKeepItsBound) {
  constexpr std::size_t LIMIT = 4096;
  auto budget = std::make_shared<CacheBudget>(LIMIT);
  {
    std::vector<std::unique_ptr<BlockCache<std::uint64_t>>> caches;
    for (int t = 0; t < 4; ++t)
      caches.push_back(std::make_unique<BlockCache<std::uint64_t>>(8, budget));
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t) + 1);
        for (int i = 0; i < 3000; ++i) {
          const std::uint64_t key = rng() % 12;
          const std::size_t size = 1 + rng() % 1500;
          caches[t]->insert(key, block(static_cast<std::uint8_t>(key), size));
          if (budget->used() > LIMIT) over = true;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(over.load());
    std::size_t held = 0;
    for (auto& cache : caches) held += cache->bytes();
    EXPECT_EQ(budget->used(), held);
    EXPECT_GT(held, 0u);
  }
  EXPECT_EQ(budget->used(), 0u);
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

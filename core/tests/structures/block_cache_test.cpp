#include "structures/block_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavori {
namespace {

Block block(std::uint8_t tag) { return std::make_shared<const std::vector<std::uint8_t>>(1, tag); }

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
      Block b = cache.get(k);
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
  Block hit = cache.get(7);
  EXPECT_EQ(hit.get(), first.get());  // a hit shares, never copies

  cache.insert(7, block(2));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ((*cache.get(7))[0], 2);
  EXPECT_EQ(first.use_count(), 2);  // the cache dropped its reference, `hit` still holds one

  // Eviction never pulls a block from under a reader.
  LruCache<std::uint32_t> small(1);
  small.insert(1, block(9));
  Block held = small.get(1);
  small.insert(2, block(8));
  EXPECT_EQ(small.get(1), nullptr);
  EXPECT_EQ((*held)[0], 9);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(LruCache, EmptyCacheMisses) {
  LruCache<std::uint64_t> cache(256);
  EXPECT_EQ(cache.get(0), nullptr);
  EXPECT_TRUE(cache.order().empty());
}

TEST(BlockCache, ConcurrentUseKeepsTheBound) {
  BlockCache<std::uint64_t> cache(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (std::uint64_t i = 0; i < 2000; ++i) {
        const std::uint64_t key = (i * 7 + static_cast<std::uint64_t>(t)) % 16;
        Block b = cache.get(key);
        if (b == nullptr) {
          cache.insert(key, block(static_cast<std::uint8_t>(key)));
        } else {
          ASSERT_EQ((*b)[0], key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 8u);
}

}  // namespace
}  // namespace kavori

#include "util/scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace kavori {
namespace {

void fill(std::uint8_t* bytes, std::size_t n, std::uint8_t seed) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
}

bool holds(const std::uint8_t* bytes, std::size_t n, std::uint8_t seed) {
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// Growing keeps what it is asked to keep, from memory of its own to a class, from class to
// class and to memory of its own above the largest class.
TEST(ScratchLease, GrowKeepsTheBytesAcrossEveryKindOfMemory) {
  ScratchLease lease;
  EXPECT_EQ(lease.capacity(), 0u);
  std::size_t n = 100;
  fill(lease.reserve(n), n, 3);
  EXPECT_EQ(lease.capacity(), n);  // a small request: memory of its own, as asked
  for (const std::size_t next : {std::size_t{5000}, std::size_t{70'000}, ScratchLease::KEPT_MAX,
                                 ScratchLease::KEPT_MAX + 1}) {
    std::uint8_t* grown = lease.grow(next, n);
    ASSERT_TRUE(holds(grown, n, 3)) << next;
    fill(grown, next, 3);
    n = next;
    EXPECT_GE(lease.capacity(), n);
    EXPECT_LE(lease.capacity(), std::max(2 * n, ScratchLease::SMALLEST)) << n;
  }
  // A request within the capacity keeps the memory.
  std::uint8_t* same = lease.data();
  EXPECT_EQ(lease.reserve(10), same);
}

// A buffer given back serves the next request of its class, on this thread; buffers held at
// once are distinct, and a request of another class does not get them.
TEST(ScratchLease, GivenBackBuffersServeTheNextLeasesOfTheirClass) {
  std::set<const std::uint8_t*> held;
  {
    std::vector<ScratchLease> leases(3);
    for (auto& lease : leases) held.insert(lease.reserve(100'000));
    EXPECT_EQ(held.size(), 3u);
    ScratchLease other;
    EXPECT_EQ(held.count(other.reserve(300'000)), 0u);
  }
  std::vector<ScratchLease> again(3);
  std::set<const std::uint8_t*> reused;
  for (auto& lease : again) reused.insert(lease.reserve(70'000));  // the same class: 128 KiB
  EXPECT_EQ(reused, held);

  ScratchLease moved(std::move(again[0]));
  EXPECT_EQ(again[0].capacity(), 0u);
  EXPECT_EQ(held.count(moved.data()), 1u);
}

TEST(ScratchVector, GrowsAcrossClassesKeepingItsValues) {
  struct Pair {
    std::uint64_t a;
    std::uint32_t b;
  };
  ScratchVector<Pair> pairs;
  for (std::uint32_t i = 0; i < 20'000; ++i) pairs.push_back(Pair{i * 3ull, i});
  Pair* tail = pairs.extend(5);
  for (std::uint32_t k = 0; k < 5; ++k) tail[k] = Pair{1, k};
  ASSERT_EQ(pairs.size(), 20'005u);
  for (std::uint32_t i = 0; i < 20'000; ++i) {
    ASSERT_EQ(pairs[i].a, i * 3ull);
    ASSERT_EQ(pairs[i].b, i);
  }
  EXPECT_EQ(pairs.back().b, 4u);
  ScratchVector<Pair> moved = std::move(pairs);
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(moved.size(), 20'005u);
}

}  // namespace
}  // namespace kavori

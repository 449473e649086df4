#include "structures/block_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/byte_builder.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

// Bytewise key order.
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

// The last position in [start, end] whose key is <= `key`, by binary search over `keys`
// (ascending): what a lookup must find.
std::optional<std::size_t> model_last_at_most(const std::vector<Bytes>& keys, const Bytes& key,
                                              std::size_t start, std::size_t end) {
  const auto first = keys.begin() + static_cast<std::ptrdiff_t>(start);
  const auto it =
      std::upper_bound(first, keys.begin() + static_cast<std::ptrdiff_t>(end) + 1, key, KeyLess());
  if (it == first) return std::nullopt;
  return static_cast<std::size_t>(it - keys.begin()) - 1;
}

// An index region of these first keys (prefix-compressed, ascending), block i at offset i,
// and no sparse index.
Bytes block_index_region(const std::vector<Bytes>& first_keys) {
  ByteBuilder b;
  b.u32_le(static_cast<std::uint32_t>(first_keys.size()));
  const Bytes* previous = nullptr;
  for (std::size_t i = 0; i < first_keys.size(); ++i) {
    const Bytes& key = first_keys[i];
    std::size_t shared = 0;
    if (previous != nullptr) {
      while (shared < std::min(key.size(), previous->size()) && key[shared] == (*previous)[shared])
        ++shared;
    }
    b.vint(shared).vint(key.size() - shared).raw(std::span(key).subspan(shared)).vint(i).vint(1);
    previous = &key;
  }
  b.u32_le(0);
  return b.take();
}

TEST(BlockIndex, AnyRestartsFindWhatTheBinarySearchFinds) {
  // First keys with long shared prefixes, equal neighbours (the last of them wins) and keys
  // that are prefixes of the next one. However few restarts a budget allows, every entry's
  // key is rebuilt whole, and every range and key locates the entry that a binary search
  // over all the keys gives.
  std::vector<Bytes> keys;
  const std::string long_prefix(300, 'p');
  for (const std::string& term : {std::string("a"),
                                  std::string("ab"),
                                  std::string("ab"),
                                  std::string("abc"),
                                  long_prefix,
                                  long_prefix + "a",
                                  long_prefix + "a",
                                  long_prefix + "a" + long_prefix,
                                  long_prefix + "b",
                                  long_prefix + "ba",
                                  std::string("q"),
                                  std::string("q"),
                                  std::string("q") + long_prefix,
                                  std::string("r"),
                                  std::string(700, 'r'),
                                  std::string(700, 'r') + "s",
                                  std::string("s"),
                                  std::string("t") + long_prefix + "u",
                                  std::string("t") + long_prefix + "v",
                                  std::string("u")}) {
    keys.push_back(Bytes(term.begin(), term.end()));
  }
  const Bytes region = block_index_region(keys);
  std::vector<Bytes> probes = {{}, {0xFF}, Bytes(long_prefix.begin(), long_prefix.end() - 1)};
  for (const Bytes& k : keys) {
    probes.push_back(k);
    Bytes after = k;
    after.push_back(0);
    probes.push_back(after);
    if (!k.empty()) probes.push_back(Bytes(k.begin(), k.end() - 1));
  }

  struct Case {
    const char* name;
    BlockIndexBuilder::Budget budget;
    std::size_t restarts;  // 0: some, not all
  };
  const Case cases[] = {
      {"every entry a restart", BlockIndexBuilder::DEFAULT_BUDGET, keys.size()},
      {"the first entry alone", {0, 0}, 1},
      {"one key byte per region byte", {1, 0}, 0},
      {"two per byte and a little", {2, 200}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = BlockIndexBuilder::survey(region, c.budget);
    ASSERT_OK(builder);
    auto built = std::move(*builder).build(region);
    ASSERT_OK(built);
    const BlockIndex& index = *built;
    ASSERT_EQ(index.size(), keys.size());
    if (c.restarts != 0) {
      EXPECT_EQ(index.restarts(), c.restarts);
    } else {
      EXPECT_GT(index.restarts(), 1u);
      EXPECT_LT(index.restarts(), keys.size());
    }
    Bytes rebuilt;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      index.first_key(i, rebuilt);
      EXPECT_EQ(rebuilt, keys[i]) << i;
      EXPECT_EQ(index[i].offset, i);
    }
    for (std::size_t start = 0; start < keys.size(); ++start) {
      for (std::size_t end = start; end < keys.size(); ++end) {
        for (const Bytes& key : probes) {
          ASSERT_EQ(index.last_at_most(key, start, end), model_last_at_most(keys, key, start, end))
              << "range " << start << ".." << end << ", key of " << key.size() << " bytes";
        }
      }
    }
  }
}

}  // namespace
}  // namespace kavori

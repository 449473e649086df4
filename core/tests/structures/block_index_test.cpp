#include "structures/block_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

// An index region of entries given as (shared, suffix), block i at offset i, and no sparse
// index: what a writer, or damage, may store.
Bytes entries_region(const std::vector<std::pair<std::size_t, std::string>>& entries) {
  ByteBuilder b;
  b.u32_le(static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    b.vint(entries[i].first).vint(entries[i].second.size()).str(entries[i].second).vint(i).vint(1);
  }
  b.u32_le(0);
  return b.take();
}

TEST(BlockIndexBuilder, BuildsOnlyTheBytesItSurveyed) {
  // The builder sizes its arrays from what its survey read. Given other bytes to build from,
  // whose entries differ from those surveyed (as a walk that decided otherwise would see
  // them), it fails with an error and writes nothing past that room; given the surveyed
  // bytes, it builds.
  const std::string forty(40, 'k');
  // One long key, then entries repeating it or keeping none of it: the same bytes but for
  // one varint each, and many more restarts when the keys are empty.
  std::vector<std::pair<std::size_t, std::string>> repeats = {{0, forty}};
  std::vector<std::pair<std::size_t, std::string>> empties = {{0, forty}};
  for (int i = 0; i < 30; ++i) {
    repeats.push_back({40, ""});
    empties.push_back({0, ""});
  }
  const Bytes long_then_repeats = entries_region(repeats);
  const Bytes long_then_empty = entries_region(empties);
  Bytes repeats_cut = long_then_repeats;
  repeats_cut[4 + 44 + 4 * 4 + 1] = 0x7F;  // the fifth repeat's suffix_len: past the end
  const Bytes abc = entries_region({{0, "a"}, {0, "b"}, {0, "c"}});
  struct Case {
    const char* name;
    BlockIndexBuilder::Budget budget;
    Bytes surveyed;
    Bytes built;
  };
  const Case cases[] = {
      {"a suffix longer than the key surveyed", BlockIndexBuilder::DEFAULT_BUDGET,
       entries_region({{0, "a"}, {0, "b"}}), entries_region({{0, "abc"}, {0, "b"}})},
      {"keys longer in all", BlockIndexBuilder::DEFAULT_BUDGET, abc,
       entries_region({{0, "a"}, {1, "b"}, {1, "c"}})},
      {"keys shorter in all", BlockIndexBuilder::DEFAULT_BUDGET,
       entries_region({{0, "a"}, {1, "b"}, {2, "c"}}), abc},
      {"an entry cut short", BlockIndexBuilder::DEFAULT_BUDGET, abc,
       ByteBuilder()
           .u32_le(3)
           .vint(0)
           .vint(1)
           .str("a")
           .vint(0)
           .vint(1)
           .vint(0)
           .vint(90)  // a suffix past the end of the region
           .fill(abc.size() - 11, 0)
           .take()},
      {"a region shorter than the entries surveyed", BlockIndexBuilder::DEFAULT_BUDGET, abc,
       Bytes(abc.begin(), abc.end() - 5)},
      {"more restarts than counted", {1, 0}, long_then_repeats, long_then_empty},
      {"fewer restarts than counted", {1, 0}, long_then_empty, long_then_repeats},
      {"an entry cut short, restarts apart", {1, 0}, long_then_repeats, repeats_cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto surveyed = BlockIndexBuilder::survey(c.surveyed, c.budget);
    ASSERT_OK(surveyed);
    EXPECT_OK(std::move(*surveyed).build(c.surveyed));
    auto builder = BlockIndexBuilder::survey(c.surveyed, c.budget);
    ASSERT_OK(builder);
    auto built = std::move(*builder).build(c.built);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(built.error().message, "Block index entries differ from those surveyed");
  }
}

}  // namespace
}  // namespace kavori

#include "structures/sstable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "structures/postings/posting.h"
#include "support/alloc_tracker.h"
#include "support/byte_builder.h"
#include "support/postings_writer.h"
#include "support/sstable_writer.h"
#include "support/store_files.h"
#include "support/store_writer.h"
#include "support/test_util.h"
#include "util/logging.h"

namespace kavori {
namespace {

using testing::BlockDictionary;
using testing::ByteBuilder;
using testing::Posting;
using testing::SSTableWriterOptions;
using testing::term_key;
using testing::TermEntry;
using testing::TermsFile;
using testing::TermWithPostings;
using Bytes = std::vector<std::uint8_t>;

// Collects the debug records while it lives.
class LogCapture {
 public:
  LogCapture() {
    records().clear();
    log::set_logger(&sink, log::Level::Debug);
  }
  ~LogCapture() { log::set_logger(nullptr, log::Level::Off); }
  static std::vector<std::string>& records() {
    static std::vector<std::string> r;
    return r;
  }
  static std::size_t count(std::string_view needle) {
    return static_cast<std::size_t>(std::ranges::count_if(
        records(), [&](const std::string& s) { return s.find(needle) != std::string::npos; }));
  }

 private:
  static void sink(log::Level, std::string_view target, const std::string& message) {
    EXPECT_EQ(target, "kavori_core::structures::sstable");
    records().push_back(message);
  }
};

// Bytewise key order.
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

Bytes key_of(std::uint32_t field, std::string_view term) { return term_key(field, term); }

TermEntry external_entry(std::uint32_t field, std::string_view term, std::uint64_t offset) {
  return {key_of(field, term), TermInfo::make_external(7, offset, 100)};
}

// The bytes of a file with the given index region and footer fields, and no data blocks.
Bytes file_with_index(const Bytes& index, std::uint64_t bloom_offset = 0,
                      std::uint64_t dict_offset = 0, const Bytes& extra = {}) {
  ByteBuilder b;
  b.raw(index).raw(extra);
  b.u64_le(0).u64_le(0).u64_le(bloom_offset).u64_le(dict_offset).u8(0).u32_le(SSTABLE_MAGIC);
  return b.take();
}

// ---------------------------------------------------------------------------------------
// Round trips over writer-made dictionaries.

struct RoundTripConfig {
  const char* name;
  bool bloom;
  BlockDictionary dictionary;
  std::size_t sparse_every;
  std::size_t entries_per_block;
};

class SSTableRoundTrip : public ::testing::TestWithParam<RoundTripConfig> {};

// A few thousand terms over fields whose byte order differs from their numeric order, each
// with its empty term, and posting lists from one posting to several blocks.
std::vector<TermWithPostings> sample_terms() {
  std::mt19937 rng(2024);
  std::map<Bytes, std::vector<Posting>, KeyLess> terms;
  for (const std::uint32_t field : {1u, 2u, 256u, 65536u}) {
    terms[key_of(field, "")];
    for (int i = 0; i < 900; ++i) {
      std::string term;
      const int len = 1 + static_cast<int>(rng() % 10);
      for (int k = 0; k < len; ++k) term += static_cast<char>('a' + rng() % 26);
      if (rng() % 50 == 0) term += "\xc3\xa9";  // some UTF-8 beyond ASCII
      terms[key_of(field, term)];
    }
  }
  std::vector<TermWithPostings> out;
  for (auto& [key, postings] : terms) {
    const std::uint32_t pick = rng() % 10;
    const std::size_t n = pick < 5 ? 1 + rng() % 5 : pick < 9 ? 6 + rng() % 200 : 200 + rng() % 600;
    std::uint32_t doc = rng() % 50;
    for (std::size_t i = 0; i < n; ++i) {
      postings.emplace_back(doc, 1 + rng() % 9);
      doc += 1 + rng() % 40;
    }
    out.push_back({key, postings});
  }
  return out;
}

std::vector<Posting> postings_of(const TermInfo& info, const Bytes& post) {
  BlockPostingList list;
  if (auto inl = info.inline_postings()) {
    std::vector<Posting> pairs;
    for (std::size_t i = 0; i < inl->docs.size(); ++i)
      pairs.emplace_back(inl->docs[i], inl->term_freqs[i]);
    list = BlockPostingList::from_postings(pairs);
  } else {
    EXPECT_LE(info.postings_offset + info.postings_len, post.size());
    auto r = BlockPostingList::deserialize(
        std::span(post).subspan(info.postings_offset, info.postings_len));
    EXPECT_TRUE(r.has_value());
    if (r) list = *r;
  }
  std::vector<Posting> out;
  auto it = list.iterator();
  for (std::uint32_t d = it.doc(); d != TERMINATED; d = it.advance())
    out.emplace_back(d, it.term_freq());
  return out;
}

TEST_P(SSTableRoundTrip, FindsEveryKeyAndNoOther) {
  const RoundTripConfig& config = GetParam();
  const auto terms = sample_terms();
  SSTableWriterOptions options;
  options.bloom = config.bloom;
  options.dictionary = config.dictionary;
  options.sparse_every = config.sparse_every;
  options.entries_per_block = config.entries_per_block;
  const auto files = testing::write_term_files(terms, options);
  TermsFile file(files.terms);
  auto table = file.open();
  ASSERT_OK(table);
  const std::size_t per_block = config.entries_per_block;
  ASSERT_EQ((*table)->block_index().size(), (terms.size() + per_block - 1) / per_block);
  // Keys of real vocabularies all fit: every first key is built, as a restart.
  EXPECT_EQ((*table)->block_index().restarts(), (*table)->block_index().size());
  EXPECT_EQ((*table)->bloom().has_value(), config.bloom);
  EXPECT_EQ((*table)->dictionary() != nullptr, config.dictionary != BlockDictionary::None);

  std::size_t inline_terms = 0;
  for (const auto& t : terms) {
    auto got = (*table)->get(t.key);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value()) << "missing key of " << t.key.size() << " bytes";
    inline_terms += (*got)->is_inline();
    ASSERT_EQ(postings_of(**got, files.postings), t.postings);
  }
  EXPECT_GT(inline_terms, 0u);
  EXPECT_LT(inline_terms, terms.size());

  std::vector<Bytes> absent = {
      {},                       // shorter than any key
      key_of(0, "zzz"),         // field 0 sorts before every written field
      {0x00, 0x01},             // a prefix of field 256's keys
      key_of(1, "\x7f\x7f"),    // after field 1's last term, before field 2
      key_of(0xFFFFFFFF, "a"),  // after the last key
  };
  // Just after the last key of every block: between two blocks.
  for (std::size_t last = per_block - 1; last < terms.size(); last += per_block) {
    Bytes k = terms[last].key;
    k.push_back(0);
    absent.push_back(k);
  }
  for (const auto& k : absent) {
    auto got = (*table)->get(k);
    ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configs, SSTableRoundTrip,
    ::testing::Values(RoundTripConfig{"plain", false, BlockDictionary::None, 4, 32},
                      RoundTripConfig{"bloom", true, BlockDictionary::None, 4, 32},
                      RoundTripConfig{"trained_dict_bloom", true, BlockDictionary::Trained, 8, 64},
                      RoundTripConfig{"raw_dict", false, BlockDictionary::Raw, 3, 17},
                      RoundTripConfig{"no_sparse_index", false, BlockDictionary::None, 0, 50},
                      RoundTripConfig{"sparse_every_block", true, BlockDictionary::Raw, 1, 5},
                      RoundTripConfig{"one_entry_per_block", false, BlockDictionary::None, 16, 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SSTable, NumericFieldOrderMissesKeys) {
  // Field 256 (bytes 00 01 00 00) sorts before field 1 (01 00 00 00). A file written in
  // numeric field order puts field 256's block after field 1's, so its keys are missed.
  std::vector<TermEntry> entries;
  for (const char* t : {"a", "b", "c", "d", "e", "f"}) entries.push_back(external_entry(1, t, 0));
  for (const char* t : {"a", "b"}) entries.push_back(external_entry(256, t, 1));
  SSTableWriterOptions options;
  options.entries_per_block = 1;
  options.sparse_every = 0;
  TermsFile wrong(testing::write_sstable(entries, options).bytes);
  auto table = wrong.open();
  ASSERT_OK(table);
  auto miss = (*table)->get(key_of(256, "a"));
  ASSERT_OK(miss);
  EXPECT_FALSE(miss->has_value());

  std::sort(entries.begin(), entries.end(),
            [](const TermEntry& a, const TermEntry& b) { return KeyLess()(a.key, b.key); });
  TermsFile right(testing::write_sstable(entries, options).bytes);
  auto sorted = right.open();
  ASSERT_OK(sorted);
  for (const auto& e : entries) {
    auto hit = (*sorted)->get(e.key);
    ASSERT_OK(hit);
    ASSERT_TRUE(hit->has_value());
    EXPECT_EQ(**hit, e.info);
  }
}

// ---------------------------------------------------------------------------------------
// Block cache.

std::vector<TermEntry> numbered_entries(std::size_t n) {
  std::vector<TermEntry> entries;
  for (std::size_t i = 0; i < n; ++i) {
    char term[32];
    std::snprintf(term, sizeof term, "t%04zu", i);
    entries.push_back(external_entry(3, term, i));
  }
  return entries;
}

TEST(SSTable, SecondLookupInABlockReadsNothing) {
  const auto entries = numbered_entries(100);
  SSTableWriterOptions options;
  options.entries_per_block = 10;
  TermsFile file(testing::write_sstable(entries, options).bytes);
  auto table = file.open();
  ASSERT_OK(table);
  LogCapture log;
  ASSERT_OK((*table)->get(entries[20].key));
  EXPECT_EQ(LogCapture::count("CACHE MISS"), 1u);
  testing::FileReadCounter counter;
  auto again = (*table)->get(entries[25].key);
  ASSERT_OK(again);
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(**again, entries[25].info);
  EXPECT_EQ(LogCapture::count("SSTable::load_block idx=2 CACHE HIT"), 1u);
  EXPECT_EQ(LogCapture::count("CACHE MISS"), 1u);
  EXPECT_EQ(counter.reads(), 0u);
  // Another block needs the file.
  ASSERT_OK((*table)->get(entries[35].key));
  EXPECT_EQ(counter.reads(), 1u);
  EXPECT_EQ((*table)->cached_blocks(), 2u);
}

TEST(SSTable, CapacityOneRereadsAlternatingBlocks) {
  const auto entries = numbered_entries(40);
  SSTableWriterOptions options;
  options.entries_per_block = 10;
  TermsFile file(testing::write_sstable(entries, options).bytes);
  auto table = file.open(1);
  ASSERT_OK(table);
  LogCapture log;
  for (int round = 0; round < 3; ++round) {
    ASSERT_OK((*table)->get(entries[5].key));
    ASSERT_OK((*table)->get(entries[15].key));
  }
  EXPECT_EQ(LogCapture::count("CACHE MISS"), 6u);
  EXPECT_EQ(LogCapture::count("CACHE HIT"), 0u);
  ASSERT_OK((*table)->get(entries[16].key));  // same block as the last lookup
  EXPECT_EQ(LogCapture::count("CACHE HIT"), 1u);
  EXPECT_EQ((*table)->cached_blocks(), 1u);
}

TEST(SSTable, ConcurrentLookupsWithEvictions) {
  // Threads racing on a cache much smaller than the file: every result stays right while
  // blocks are evicted from under other lookups.
  const auto entries = numbered_entries(400);
  SSTableWriterOptions options;
  options.entries_per_block = 8;
  TermsFile file(testing::write_sstable(entries, options).bytes);
  auto table = file.open(3);
  ASSERT_OK(table);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        const auto& e = entries[rng() % entries.size()];
        auto got = (*table)->get(e.key);
        if (!got || !got->has_value() || **got != e.info) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE((*table)->cached_blocks(), 3u);
}

TEST(SSTable, DebugRecords) {
  const auto entries = numbered_entries(30);
  SSTableWriterOptions options;
  options.entries_per_block = 10;
  options.sparse_every = 2;
  options.bloom = true;
  const auto written = testing::write_sstable(entries, options);
  TermsFile file(written.bytes);
  auto table = file.open();
  ASSERT_OK(table);
  LogCapture log;
  ASSERT_OK((*table)->get(entries[12].key));
  const auto& b = written.blocks[1];
  const std::vector<std::string> expected = {
      "SSTable::get called, key_len=9, total_blocks=3, sparse_entries=2",
      "SSTable::get sparse_range=[0, 1]",
      "SSTable::get loading block_idx=1",
      "SSTable::load_block idx=1 CACHE MISS, reading bytes [" + std::to_string(b.offset) + "-" +
          std::to_string(b.offset + b.length) + "]",
  };
  EXPECT_EQ(LogCapture::records(), expected);

  LogCapture::records().clear();
  ASSERT_OK((*table)->get(key_of(3, "not there")));
  EXPECT_EQ(LogCapture::count("SSTable::get bloom filter negative"), 1u);

  // Before the first block: no block read.
  options.bloom = false;
  TermsFile no_bloom(testing::write_sstable(entries, options).bytes);
  auto plain = no_bloom.open();
  ASSERT_OK(plain);
  LogCapture::records().clear();
  auto before = (*plain)->get(key_of(3, "a"));
  ASSERT_OK(before);
  EXPECT_FALSE(before->has_value());
  EXPECT_EQ(LogCapture::records().back(), "SSTable::get key not found (before first block)");
  EXPECT_EQ(LogCapture::count("load_block"), 0u);
}

TEST(SSTable, FailedDecompressionIsRemembered) {
  // One block whose bytes are not a zstd frame.
  const auto entries = numbered_entries(1);
  const auto key = entries[0].key;
  ByteBuilder index;
  index.u32_le(1).vint(0).vint(key.size()).raw(key).vint(0).vint(4).u32_le(0);
  ByteBuilder file;
  file.u32_le(0x01020304).raw(index.bytes());
  file.u64_le(4).u64_le(0).u64_le(0).u64_le(0).u8(0).u32_le(SSTABLE_MAGIC);
  TermsFile f(file.take());
  auto table = f.open();
  ASSERT_OK(table);
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t before = detail::decompressions_on_this_thread();
    auto r = (*table)->get(key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
    EXPECT_EQ(r.error().message, "Unknown frame descriptor");
    // Decoded once; the second lookup is answered by the cache.
    EXPECT_EQ(detail::decompressions_on_this_thread() - before, i == 0 ? 1u : 0u);
  }
  EXPECT_EQ((*table)->cached_blocks(), 1u);
}

TEST(SSTable, AnswersDoNotDependOnEarlierLookups) {
  // Two block-index entries at one offset with different lengths: the first covers the frame
  // of "aa" and "bb", the second that frame and the next one, of "cc" and "dd". Each key looked
  // up on a fresh table and after a lookup of any other key gets the same answer.
  const std::vector<TermEntry> first = {external_entry(0, "aa", 1), external_entry(0, "bb", 2)};
  const std::vector<TermEntry> second = {external_entry(0, "cc", 3), external_entry(0, "dd", 4)};
  const Bytes f1 = testing::zstd_frame(testing::encode_block(first));
  const Bytes f2 = testing::zstd_frame(testing::encode_block(second));
  ByteBuilder file;
  file.raw(f1).raw(f2);
  const std::uint64_t index_offset = f1.size() + f2.size();
  file.u32_le(2);
  file.vint(0).vint(first[0].key.size()).raw(first[0].key).vint(0).vint(f1.size());
  file.vint(0).vint(second[0].key.size()).raw(second[0].key).vint(0).vint(index_offset);
  file.u32_le(0);
  file.u64_le(index_offset).u64_le(0).u64_le(0).u64_le(0).u8(0).u32_le(SSTABLE_MAGIC);
  const TermsFile terms(file.take());

  std::vector<TermEntry> all = first;
  all.insert(all.end(), second.begin(), second.end());
  auto answer = [](const IoResult<std::optional<TermInfo>>& r) -> std::string {
    if (!r) return "error: " + std::string(r.error().message);
    if (!r->has_value()) return "absent";
    return "offset " + std::to_string((**r).postings_offset);
  };
  std::vector<std::string> fresh;
  for (const auto& e : all) {
    auto table = terms.open();
    ASSERT_OK(table);
    fresh.push_back(answer((*table)->get(e.key)));
  }
  EXPECT_EQ(fresh, (std::vector<std::string>{"offset 1", "offset 2", "offset 3", "offset 4"}));
  for (std::size_t before = 0; before < all.size(); ++before) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      SCOPED_TRACE("key " + std::to_string(k) + " after key " + std::to_string(before));
      auto table = terms.open();
      ASSERT_OK(table);
      (void)(*table)->get(all[before].key);
      EXPECT_EQ(answer((*table)->get(all[k].key)), fresh[k]);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Opening.

TEST(SSTable, OpenFailures) {
  const auto empty_index = ByteBuilder().u32_le(0).u32_le(0).take();
  auto with_magic = [](std::uint32_t magic) {
    return ByteBuilder().u64_le(0).u64_le(0).u64_le(0).u64_le(0).u8(0).u32_le(magic).take();
  };
  auto with_footer = [](const Bytes& body, std::uint64_t index_offset, std::uint64_t bloom,
                        std::uint64_t dict) {
    return ByteBuilder()
        .raw(body)
        .u64_le(index_offset)
        .u64_le(0)
        .u64_le(bloom)
        .u64_le(dict)
        .u8(0)
        .u32_le(SSTABLE_MAGIC)
        .take();
  };
  struct Case {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"36 bytes", Bytes(36, 0), IoErrorKind::InvalidData, "SSTable too small"},
      {"zero magic", with_magic(0), IoErrorKind::InvalidData, "Invalid SSTable magic: 0x00000000"},
      {"other magic", with_magic(0xDEADBEEF), IoErrorKind::InvalidData,
       "Invalid SSTable magic: 0xDEADBEEF"},
      {"small magic", with_magic(0xABC), IoErrorKind::InvalidData,
       "Invalid SSTable magic: 0x00000ABC"},
      {"empty index region", with_magic(SSTABLE_MAGIC), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"block count beyond the bytes",
       with_footer(ByteBuilder().u32_le(1000000).u32_le(0).take(), 0, 0, 0),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"sparse count beyond the bytes",
       with_footer(ByteBuilder().u32_le(0).u32_le(0xFFFFFFFF).take(), 0, 0, 0),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"sparse key cut",
       with_footer(ByteBuilder().u32_le(0).u32_le(1).u16_le(9).str("abc").take(), 0, 0, 0),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"suffix length beyond the bytes",
       with_footer(ByteBuilder().u32_le(1).vint(0).vint(~0ULL).take(), 0, 0, 0),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"varint too long",
       with_footer(ByteBuilder().u32_le(1).fill(9, 0xFF).u8(0x80).take(), 0, 0, 0),
       IoErrorKind::InvalidData, "varint too long"},
      {"index offset past the footer", with_footer(empty_index, 9, 0, 0), IoErrorKind::InvalidInput,
       "Range 9..8 is reversed"},
      {"bloom offset past the end", with_footer(empty_index, 0, 40, 0), IoErrorKind::InvalidInput,
       "Range 40..52 out of bounds (file size: 45)"},
      {"bloom words past the end",
       with_footer(ByteBuilder().raw(empty_index).u32_le(64).u32_le(1).u32_le(1000).take(), 0, 8,
                   0),
       IoErrorKind::InvalidInput, "Range 8..8020 out of bounds (file size: 57)"},
      {"bloom offset wraps", with_footer(empty_index, 0, ~0ULL - 3, 0), IoErrorKind::InvalidInput,
       "Range 18446744073709551612..8 is reversed"},
      {"dictionary past the end",
       with_footer(ByteBuilder().raw(empty_index).u32_le(100).take(), 0, 0, 8),
       IoErrorKind::InvalidInput, "Range 12..112 out of bounds (file size: 49)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermsFile file(c.bytes);
    auto table = file.open();
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().kind, c.kind);
    EXPECT_EQ(table.error().message, c.message);
  }
}

TEST(SSTable, EveryCutOfTheIndexRegionFails) {
  const auto entries = numbered_entries(50);
  SSTableWriterOptions options;
  options.entries_per_block = 4;
  options.sparse_every = 2;
  const auto written = testing::write_sstable(entries, options);
  const std::size_t footer_start = written.bytes.size() - SSTABLE_FOOTER_LEN;
  const Bytes index(written.bytes.begin() + static_cast<std::ptrdiff_t>(written.index_offset),
                    written.bytes.begin() + static_cast<std::ptrdiff_t>(footer_start));
  for (std::size_t n = 0; n < index.size(); ++n) {
    TermsFile file(
        file_with_index(Bytes(index.begin(), index.begin() + static_cast<std::ptrdiff_t>(n))));
    auto table = file.open();
    ASSERT_FALSE(table.has_value()) << n;
    EXPECT_EQ(table.error().message, "failed to fill whole buffer") << n;
  }
  TermsFile whole(file_with_index(index));
  ASSERT_OK(whole.open());
}

TEST(SSTable, OpensWhatTheFooterNames) {
  // num_blocks 0 and num_sparse 0: opens, and every key is absent.
  TermsFile empty(file_with_index(ByteBuilder().u32_le(0).u32_le(0).take()));
  auto table = empty.open();
  ASSERT_OK(table);
  EXPECT_TRUE((*table)->block_index().empty());
  EXPECT_FALSE((*table)->bloom().has_value());
  EXPECT_EQ((*table)->dictionary(), nullptr);
  auto got = (*table)->get(key_of(1, "x"));
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());

  // Opaque footer values are kept; a shared length beyond the previous key takes all of it;
  // bytes after the sparse index are ignored.
  ByteBuilder index;
  index.u32_le(2);
  index.vint(0).vint(3).str("abc").vint(10).vint(20);  // "abc" at 10, 20 bytes
  index.vint(99).vint(1).str("d").vint(30).vint(40);   // shared 99 of 3: "abcd"
  index.u32_le(1).u16_le(3).str("abc").u32_le(0);
  index.str("ignored");
  ByteBuilder file;
  file.raw(index.bytes()).u64_le(0).u64_le(0x1122334455667788).u64_le(0).u64_le(0);
  file.u8(0xAB).u32_le(SSTABLE_MAGIC);
  TermsFile f(file.take());
  auto t = f.open();
  ASSERT_OK(t);
  ASSERT_EQ((*t)->block_index().size(), 2u);
  Bytes first_key;
  (*t)->block_index().first_key(1, first_key);
  EXPECT_EQ(first_key, (Bytes{'a', 'b', 'c', 'd'}));
  EXPECT_EQ((*t)->block_index()[1].offset, 30u);
  EXPECT_EQ((*t)->block_index()[1].length, 40u);
  ASSERT_EQ((*t)->sparse_index().size(), 1u);
  const auto sparse_key = (*t)->sparse_index()[0].key;  // kept without the ignored bytes
  EXPECT_EQ(Bytes(sparse_key.begin(), sparse_key.end()), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ((*t)->opaque_u64(), 0x1122334455667788u);
  EXPECT_EQ((*t)->opaque_u8(), 0xABu);
  EXPECT_EQ((*t)->data_slice().len(), 0u);
}

// ---------------------------------------------------------------------------------------
// Bloom filter.

TEST(BloomFilter, FromBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: succeeds
    std::size_t words;
  };
  const Case cases[] = {
      {"11 bytes", Bytes(11, 0), "Bloom filter data too short", 0},
      {"12 bytes, one word promised", ByteBuilder().u32_le(64).u32_le(1).u32_le(1).take(),
       "Bloom filter data truncated", 0},
      {"one word cut", ByteBuilder().u32_le(64).u32_le(1).u32_le(1).fill(7, 0).take(),
       "Bloom filter data truncated", 0},
      {"huge word count", ByteBuilder().u32_le(64).u32_le(1).u32_le(0xFFFFFFFF).fill(64, 0).take(),
       "Bloom filter data truncated", 0},
      {"12 bytes, no words", ByteBuilder().u32_le(64).u32_le(1).u32_le(0).take(), nullptr, 0},
      {"two words and trailing bytes",
       ByteBuilder().u32_le(128).u32_le(3).u32_le(2).u64_le(1).u64_le(2).u8(9).take(), nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = BloomFilter::from_bytes(c.bytes);
    if (c.error != nullptr) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(f.error().message, c.error);
    } else {
      ASSERT_OK(f);
      EXPECT_EQ(f->words().size(), c.words);
    }
  }
}

TEST(BloomFilter, ProbesPinnedPositions) {
  // Probe positions for the key "a" with 1000003 bits, worked out independently:
  // h1 = FNV-1a("a") = 0xaf63dc4c8601ec8c, h2 = 0x789e9d398d40970d.
  const std::uint64_t bits[] = {783675, 205728, 978471};
  auto filter_with = [&](std::size_t skip) {
    std::vector<std::uint64_t> words((1000003 + 63) / 64);
    for (std::size_t i = 0; i < 3; ++i) {
      if (i != skip) words[bits[i] / 64] |= std::uint64_t{1} << (bits[i] % 64);
    }
    ByteBuilder b;
    b.u32_le(1000003).u32_le(3).u32_le(static_cast<std::uint32_t>(words.size()));
    for (auto w : words) b.u64_le(w);
    auto f = BloomFilter::from_bytes(b.bytes());
    EXPECT_TRUE(f.has_value());
    return *f;
  };
  const Bytes a = {'a'};
  EXPECT_TRUE(filter_with(99).may_contain(a));
  for (std::size_t skip = 0; skip < 3; ++skip) {
    SCOPED_TRACE(skip);
    EXPECT_FALSE(filter_with(skip).may_contain(a));
  }
  // The empty key probes 801432 first, which is unset.
  EXPECT_FALSE(filter_with(99).may_contain({}));

  auto make = [](std::uint32_t num_bits, std::uint32_t hashes, std::uint32_t words) {
    auto f = BloomFilter::from_bytes(
        ByteBuilder().u32_le(num_bits).u32_le(hashes).u32_le(words).fill(8 * words, 0).take());
    EXPECT_TRUE(f.has_value());
    return *f;
  };
  EXPECT_TRUE(make(64, 0, 1).may_contain(a));   // no probes: everything passes
  EXPECT_FALSE(make(64, 2, 0).may_contain(a));  // probes past the stored words
  EXPECT_TRUE(make(0, 3, 0).may_contain(a));    // no bits to test: let it through
}

TEST(SSTable, BloomFilterGatesLookups) {
  const auto entries = numbered_entries(20);
  SSTableWriterOptions options;
  options.entries_per_block = 10;
  auto written = testing::write_sstable(entries, options);
  // Append Bloom regions after the index and point the footer at them.
  auto with_bloom = [&](const Bytes& region) {
    Bytes bytes(written.bytes.begin(), written.bytes.end() - SSTABLE_FOOTER_LEN);
    const std::uint64_t bloom_offset = bytes.size();
    bytes.insert(bytes.end(), region.begin(), region.end());
    ByteBuilder footer;
    footer.u64_le(written.index_offset)
        .u64_le(0)
        .u64_le(bloom_offset)
        .u64_le(0)
        .u8(0)
        .u32_le(SSTABLE_MAGIC);
    bytes.insert(bytes.end(), footer.bytes().begin(), footer.bytes().end());
    return bytes;
  };
  {
    // num_hashes 0: every key reaches the block search.
    TermsFile file(with_bloom(ByteBuilder().u32_le(64).u32_le(0).u32_le(0).take()));
    auto table = file.open();
    ASSERT_OK(table);
    auto got = (*table)->get(entries[3].key);
    ASSERT_OK(got);
    EXPECT_TRUE(got->has_value());
  }
  {
    // Bits but no words: every key is rejected without a read.
    TermsFile file(with_bloom(ByteBuilder().u32_le(64).u32_le(1).u32_le(0).take()));
    auto table = file.open();
    ASSERT_OK(table);
    testing::FileReadCounter counter;
    for (const auto& e : entries) {
      auto got = (*table)->get(e.key);
      ASSERT_OK(got);
      EXPECT_FALSE(got->has_value());
    }
    EXPECT_EQ(counter.reads(), 0u);
  }
}

// ---------------------------------------------------------------------------------------
// Sparse index.

TEST(SSTable, SparseRange) {
  // Eight blocks with first keys "b", "d", ..., "p"; sparse entries as given.
  auto table_with = [](const std::vector<std::pair<std::string, std::uint32_t>>& sparse) {
    ByteBuilder index;
    index.u32_le(8);
    for (int i = 0; i < 8; ++i)
      index.vint(0).vint(1).u8(static_cast<std::uint8_t>('b' + 2 * i)).vint(0).vint(1);
    index.u32_le(static_cast<std::uint32_t>(sparse.size()));
    for (const auto& [k, ord] : sparse)
      index.u16_le(static_cast<std::uint16_t>(k.size())).str(k).u32_le(ord);
    auto file = std::make_unique<TermsFile>(file_with_index(index.take()));
    auto t = file->open();
    EXPECT_TRUE(t.has_value());
    // No table from a failed open: each caller stops there instead of reading none.
    return std::make_pair(std::move(file), t ? *t : nullptr);
  };
  auto key = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  using Range = std::pair<std::size_t, std::size_t>;

  auto [f0, none] = table_with({});
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->sparse_range(key("x")), (Range{0, 7}));

  auto [f1, t] = table_with({{"b", 0}, {"f", 2}, {"l", 5}});
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* key;
    Range range;
  };
  const Case cases[] = {
      {"a", {0, 1}},  // before every sparse key: entry 0
      {"b", {0, 1}}, {"c", {0, 1}}, {"f", {2, 4}},
      {"g", {2, 4}}, {"l", {5, 7}},  // the last entry runs to the end
      {"z", {5, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(t->sparse_range(key(c.key)), c.range);
  }
  // Lookups before the first block of a range starting at 0 read nothing; the sparse index
  // narrows the others to the right block (and blocks are never read here: all absent).

  // Damaged sparse indexes: next ordinal below start, ordinals past the block index.
  auto [f2, odd] = table_with({{"b", 3}, {"f", 1}, {"l", 40}});
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->sparse_range(key("c")), (Range{3, 3}));
  EXPECT_EQ(odd->sparse_range(key("m")), (Range{40, 40}));
  auto far = odd->get(key("m"));
  ASSERT_OK(far);
  EXPECT_FALSE(far->has_value());

  auto [f3, zero] = table_with({{"b", 0}, {"c", 0}});
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->sparse_range(key("b")), (Range{0, 0}));
}

// ---------------------------------------------------------------------------------------
// Block scan.

TEST(SSTable, SearchBlock) {
  const std::vector<TermEntry> entries = {
      {key_of(1, ""), TermInfo::make_external(1, 10, 20)},
      {key_of(1, "apple"), TermInfo::make_inline(1, Bytes{5, 1})},
      {key_of(1, "apply"), TermInfo::make_external(0xFFFFFFFF, 1ULL << 40, 7)},
      {key_of(1, "banana"), TermInfo::make_inline(0, {})},
  };
  const auto block = testing::encode_block(entries);
  for (const auto& e : entries) {
    auto got = SSTable::search_block(block, e.key);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, e.info);
  }
  for (const auto& absent :
       {key_of(0, "z"), key_of(1, "app"), key_of(1, "applz"), key_of(1, "c")}) {
    auto got = SSTable::search_block(block, absent);
    ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
  }
  auto empty = SSTable::search_block({}, key_of(1, "a"));
  ASSERT_OK(empty);
  EXPECT_FALSE(empty->has_value());
}

// The fast scan and the checked one agree on every block, damaged or not: each byte of a
// block replaced by values that break varints, lengths and tags, each key looked up.
TEST(SSTable, SearchBlockAgreesWithTheCheckedScanOnDamagedBlocks) {
  const std::vector<TermEntry> entries = {
      {key_of(1, "apple"), TermInfo::make_inline(2, Bytes{5, 1, 3, 2})},
      {key_of(1, "apply"), TermInfo::make_external(0xFFFFFFFF, 1ULL << 40, 7)},
      {key_of(1, "banana"), TermInfo::make_inline(0, {})},
      {key_of(1, "bandana"), TermInfo::make_external(3, 300, 200)},
  };
  const Bytes block = testing::encode_block(entries);
  std::vector<Bytes> keys = {key_of(1, "a"), key_of(1, "c"), key_of(1, "bandz")};
  for (const auto& e : entries) keys.push_back(e.key);
  auto same = [](const IoResult<std::optional<TermInfo>>& a,
                 const IoResult<std::optional<TermInfo>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error().kind == b.error().kind && a.error().message == b.error().message;
    return *a == *b;
  };
  std::size_t compared = 0;
  for (std::size_t at = 0; at <= block.size(); ++at) {
    for (const std::uint8_t value : {0x00, 0x01, 0x10, 0x11, 0x7F, 0x80, 0xFE, 0xFF}) {
      Bytes damaged = block;
      if (at < block.size()) {
        damaged[at] = value;
      } else {
        damaged.resize(block.size() - 1);  // cut short by one byte
      }
      for (const auto& key : keys) {
        SCOPED_TRACE(std::to_string(at) + " " + std::to_string(value));
        ASSERT_TRUE(
            same(SSTable::search_block(damaged, key), SSTable::search_block_checked(damaged, key)));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0u);
}

TEST(SSTable, SearchBlockFailures) {
  const Bytes key = {'k'};
  struct Case {
    const char* name;
    Bytes block;
    IoErrorKind kind;
    std::string message;  // empty: the key is found absent without an error
  };
  const Case cases[] = {
      {"tag 1", ByteBuilder().vint(0).vint(1).str("k").u8(1).take(), IoErrorKind::InvalidData,
       "Invalid TermInfo tag: 1"},
      {"tag 254", ByteBuilder().vint(0).vint(1).str("k").u8(254).take(), IoErrorKind::InvalidData,
       "Invalid TermInfo tag: 254"},
      {"suffix cut", ByteBuilder().vint(0).vint(5).str("ab").take(), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"no tag byte", ByteBuilder().vint(0).vint(1).str("k").take(), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"shared varint cut", ByteBuilder().u8(0x80).take(), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"external field cut", ByteBuilder().vint(0).vint(1).str("k").u8(0).vint(1).take(),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"external varint too long",
       ByteBuilder().vint(0).vint(1).str("k").u8(0).fill(10, 0xFF).take(), IoErrorKind::InvalidData,
       "varint too long"},
      {"inline count and len cut", ByteBuilder().vint(0).vint(1).str("k").u8(0xFF).u8(1).take(),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"inline payload cut",
       ByteBuilder().vint(0).vint(1).str("k").u8(0xFF).u8(1).u8(4).u8(1).take(),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"inline len 17",
       ByteBuilder().vint(0).vint(1).str("k").u8(0xFF).u8(1).u8(17).fill(17, 1).take(),
       IoErrorKind::InvalidData, "Inline TermInfo length 17 exceeds 16"},
      // A damaged entry before the key fails the lookup instead of missing it.
      {"damaged earlier entry",
       ByteBuilder()
           .vint(0)
           .vint(1)
           .str("a")
           .u8(7)
           .vint(0)
           .vint(1)
           .str("k")
           .u8(0)
           .vint(0)
           .vint(0)
           .vint(0)
           .take(),
       IoErrorKind::InvalidData, "Invalid TermInfo tag: 7"},
      // Entries after the decisive one are never looked at.
      {"garbage after a greater key",
       ByteBuilder().vint(0).vint(1).str("m").u8(0).vint(0).vint(0).vint(0).u8(0x80).take(),
       IoErrorKind::Other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SSTable::search_block(c.block, key);
    if (c.message.empty()) {
      ASSERT_OK(got);
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, c.message);
  }

  // A shared length beyond the previous key takes the whole previous key.
  ByteBuilder block;
  block.vint(0).vint(2).str("ab").u8(0).vint(0).vint(1).vint(1);
  block.vint(1000).vint(1).str("c").u8(0).vint(0).vint(2).vint(2);
  auto got = SSTable::search_block(block.bytes(), Bytes{'a', 'b', 'c'});
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->postings_offset, 2u);
}

// ---------------------------------------------------------------------------------------
// Inline postings.

TEST(TermInfo, InlinePostings) {
  struct Case {
    const char* name;
    std::uint8_t count;
    Bytes payload;
    std::optional<std::vector<Posting>> expected;
  };
  const Case cases[] = {
      {"count 0", 0, {}, std::vector<Posting>{}},
      {"three pairs", 3, {5, 1, 2, 2, 123, 1}, std::vector<Posting>{{5, 1}, {7, 2}, {130, 1}}},
      {"trailing payload ignored", 1, {5, 1, 9, 9}, std::vector<Posting>{{5, 1}}},
      {"wraps in 32 bits", 2, ByteBuilder().vint(0xFFFFFFF0).vint(1).vint(0x20).vint(2).take(),
       std::vector<Posting>{{0xFFFFFFF0, 1}, {0x10, 2}}},
      {"low 32 bits of wide values", 1,
       ByteBuilder().vint(0x100000005ULL).vint(0x100000001ULL).take(),
       std::vector<Posting>{{5, 1}}},
      {"count beyond the payload", 3, {5, 1, 2, 2}, std::nullopt},
      {"nine pairs cannot fit", 9, Bytes(16, 1), std::nullopt},
      {"cut varint", 1, {5, 0x80}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TermInfo::make_inline(c.count, c.payload).inline_postings();
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    ASSERT_EQ(got->docs.size(), got->term_freqs.size());
    std::vector<Posting> pairs;
    for (std::size_t i = 0; i < got->docs.size(); ++i)
      pairs.emplace_back(got->docs[i], got->term_freqs[i]);
    EXPECT_EQ(pairs, *c.expected);
  }
  EXPECT_FALSE(TermInfo::make_external(0, 0, 0).inline_postings().has_value());
  TermInfo too_long = TermInfo::make_inline(1, Bytes{5, 1});
  too_long.len = 17;
  EXPECT_FALSE(too_long.inline_postings().has_value());
}

// ---------------------------------------------------------------------------------------
// Damaged block positions.

TEST(SSTable, DamagedBlockRanges) {
  // A block whose offset plus length wraps past 2^64, and one reaching past the data.
  ByteBuilder index;
  index.u32_le(2);
  index.vint(0).vint(1).str("a").vint(~0ULL - 1).vint(10);
  index.vint(0).vint(1).str("b").vint(0).vint(100);
  index.u32_le(0);
  TermsFile file(file_with_index(index.take()));
  auto table = file.open();
  ASSERT_OK(table);
  auto wrapped = (*table)->get(Bytes{'a'});
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind, IoErrorKind::InvalidInput);
  auto past = (*table)->get(Bytes{'b'});
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message, "Range 0..100 out of bounds (slice len: 0)");
  auto out_of_range = (*table)->load_block(2);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().kind, IoErrorKind::InvalidData);
}

// ---------------------------------------------------------------------------------------
// Block-index keys of any length.

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t LONGEST_SPARSE_KEY = 65535;

// Every tenth entry is found, and keys before the first, between two entries (just after
// each of `between`) and after the last are absent.
void expect_lookups(const SSTable& table, const std::vector<TermEntry>& entries,
                    const std::vector<Bytes>& before, const std::vector<std::size_t>& between,
                    const Bytes& after) {
  for (std::size_t i = 0; i < entries.size(); i += 10) {
    auto got = table.get(entries[i].key);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value()) << "term " << i;
    ASSERT_EQ(**got, entries[i].info) << "term " << i;
  }
  std::vector<Bytes> absent = before;
  for (const std::size_t i : between) {
    Bytes k = entries[i].key;
    k.push_back('0');
    absent.push_back(k);
  }
  absent.push_back(after);
  for (const Bytes& k : absent) {
    auto got = table.get(k);
    ASSERT_OK(got);
    EXPECT_FALSE(got->has_value()) << "absent key of " << k.size() << " bytes";
  }
}

// 800,000 web addresses sharing a 195-byte prefix: each block-index entry stores a few bytes
// and stands for a key of 205, far more than the budget lets every entry build.
std::vector<TermEntry> shared_prefix_terms() {
  std::string prefix = "https://archive.example.org/collections/2026/records/";
  while (prefix.size() < 195) prefix += "section-";
  prefix.resize(195);
  std::vector<TermEntry> out(800'000);
  Bytes key = key_of(2, prefix + "000000");
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t n = i, at = key.size(); at-- > key.size() - 6; n /= 10) {
      key[at] = static_cast<std::uint8_t>('0' + n % 10);
    }
    out[i] = {key, TermInfo::make_external(7, 10 * i, 100)};
  }
  return out;
}

// The file `written` (written without a sparse index) with a sparse entry for every
// `sparse_every`-th block in place of its empty sparse index (a u32 count of 0): no offset
// the footer holds moves.
Bytes with_sparse_index(const testing::WrittenTerms& written, std::size_t sparse_every) {
  const std::size_t sparse_at = written.bytes.size() - SSTABLE_FOOTER_LEN - 4;
  ByteBuilder b;
  b.raw(std::span(written.bytes).first(sparse_at));
  b.u32_le(static_cast<std::uint32_t>((written.blocks.size() + sparse_every - 1) / sparse_every));
  for (std::size_t i = 0; i < written.blocks.size(); i += sparse_every) {
    const Bytes& key = written.blocks[i].first_key;
    b.u16_le(static_cast<std::uint16_t>(key.size())).raw(key).u32_le(static_cast<std::uint32_t>(i));
  }
  b.raw(std::span(written.bytes).last(SSTABLE_FOOTER_LEN));
  return b.take();
}

TEST(SSTable, SharedPrefixVocabularies) {
  // The web addresses at 8, 16 and 64 terms per block, without a sparse index and with one
  // every 32 blocks, no Bloom filter: each opens (its keys do not all fit, so restarts lie
  // apart), finds every tenth term and misses the keys before the first, between two and
  // after the last. Writing the blocks takes most of the time; the sparse index does not
  // change them, so each block size is written once.
  const std::vector<TermEntry> terms = shared_prefix_terms();
  const Bytes& first = terms.front().key;
  std::vector<std::size_t> between;
  for (std::size_t i = 0; i < terms.size(); i += 7919) between.push_back(i);
  between.push_back(terms.size() - 2);
  for (const std::size_t per_block : {8, 16, 64}) {
    SSTableWriterOptions options;
    options.entries_per_block = per_block;
    options.sparse_every = 0;
    const testing::WrittenTerms written = testing::write_sstable(terms, options);
    for (const std::size_t sparse_every : {0, 32}) {
      SCOPED_TRACE(std::to_string(per_block) + " terms per block, sparse every " +
                   std::to_string(sparse_every));
      TermsFile file(sparse_every == 0 ? written.bytes : with_sparse_index(written, sparse_every));
      auto table = file.open();
      ASSERT_OK(table);
      const BlockIndex& index = (*table)->block_index();
      ASSERT_EQ(index.size(), terms.size() / per_block);
      EXPECT_EQ((*table)->sparse_index().size(),
                sparse_every == 0 ? 0 : (index.size() + sparse_every - 1) / sparse_every);
      EXPECT_LT(index.restarts(), index.size());
      expect_lookups(**table, terms,
                     {{}, key_of(2, ""), Bytes(first.begin(), first.end() - 1), key_of(1, "z")},
                     between, key_of(3, ""));
    }
  }
}

TEST(SSTable, LongTermsStartingUnsampledBlocks) {
  // A long term starts block 1, and block 2 starts with a longer one that shares all of it;
  // the sparse index (when there is one) samples blocks 0 and 3 only. Each key is found,
  // whatever its length.
  struct Case {
    const char* name;
    std::size_t term_len;
    std::size_t sparse_every;
  };
  const Case cases[] = {
      {"70,000 bytes, sparse index", 70'000, 3},
      {"70,000 bytes, no sparse index", 70'000, 0},
      {"300,000 bytes, sparse index", 300'000, 3},
      {"300,000 bytes, no sparse index", 300'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string long_term = "b" + std::string(c.term_len - 1, 'x');
    std::vector<TermEntry> entries;
    for (const char* t : {"a0", "a1", "a2", "a3"}) entries.push_back(external_entry(1, t, 1));
    for (const char* t : {"", "1", "2", "3", "4", "5"}) {
      entries.push_back(external_entry(1, long_term + t, 2));
    }
    for (int i = 0; i < 10; ++i) entries.push_back(external_entry(1, "c" + std::to_string(i), 3));
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].info.postings_offset = i;
    SSTableWriterOptions options;
    options.entries_per_block = 4;
    options.sparse_every = c.sparse_every;
    TermsFile file(testing::write_sstable(entries, options).bytes);
    auto table = file.open();
    ASSERT_OK(table);
    Bytes key;
    (*table)->block_index().first_key(1, key);
    EXPECT_EQ(key, entries[4].key);
    (*table)->block_index().first_key(2, key);
    EXPECT_EQ(key, entries[8].key);
    for (const TermEntry& e : entries) {
      auto got = (*table)->get(e.key);
      ASSERT_OK(got);
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, e.info);
    }
    const Bytes cut(entries[4].key.begin(), entries[4].key.end() - 1);
    expect_lookups(**table, entries, {key_of(1, "a")}, {3, 4, 8, 9, 19}, key_of(1, "d"));
    auto shorter = (*table)->get(cut);  // between a3 and the long term
    ASSERT_OK(shorter);
    EXPECT_FALSE(shorter->has_value());
  }
}

// An index region whose block index starts with one `key_len`-byte first key, repeated whole by
// the next `repeats` entries (six bytes each at most, however long the key), then `empty`
// entries of an empty first key (four bytes each), no sparse index, and ignored bytes up to
// `region_len` (if it is longer): what prefix compression lets a damaged writer make of a few
// bytes.
Bytes repeated_key_index(std::size_t key_len, std::size_t repeats, std::size_t empty,
                         std::size_t region_len = 0) {
  ByteBuilder b;
  b.u32_le(static_cast<std::uint32_t>(1 + repeats + empty));
  b.vint(0).vint(key_len).fill(key_len, 'k').vint(0).vint(1);
  for (std::size_t i = 0; i < repeats; ++i) b.vint(key_len).vint(0).vint(0).vint(1);
  for (std::size_t i = 0; i < empty; ++i) b.vint(0).vint(0).vint(0).vint(1);
  b.u32_le(0);
  Bytes index = b.take();
  if (index.size() < region_len) index.resize(region_len, 0xEE);
  return index;
}

// The entries of `region_len` bytes of repeated_key_index(key_len, ...), all but the first
// repeating its key.
std::size_t repeats_filling(std::size_t key_len, std::size_t region_len) {
  const std::size_t vint_len = key_len < 128 ? 1 : key_len < (1 << 14) ? 2 : 3;
  const std::size_t first = 4 + key_len + 3 + vint_len + 4;  // count, first entry, sparse count
  return (region_len - first) / (3 + vint_len);
}

TEST(SSTable, BlockIndexKeysOfAnyLength) {
  // The longest key a sparse entry can hold, sampled by the sparse index; one byte longer,
  // stored whole or rebuilt from the previous key.
  const Bytes longest = key_of(1, std::string(LONGEST_SPARSE_KEY - 4, 'x'));
  std::vector<TermEntry> entries = {external_entry(1, "a", 0),
                                    {longest, TermInfo::make_external(0, 5, 6)}};
  SSTableWriterOptions options;
  options.entries_per_block = 1;
  options.sparse_every = 1;
  TermsFile fits(testing::write_sstable(entries, options).bytes);
  auto table = fits.open();
  ASSERT_OK(table);
  ASSERT_EQ((*table)->block_index().size(), 2u);
  Bytes key;
  (*table)->block_index().first_key(1, key);
  EXPECT_EQ(key, longest);
  auto hit = (*table)->get(longest);
  ASSERT_OK(hit);
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ(**hit, entries[1].info);

  struct Case {
    const char* name;
    Bytes index;
    std::size_t entry;
  };
  const Case cases[] = {
      {"stored whole", repeated_key_index(LONGEST_SPARSE_KEY + 1, 0, 0), 0},
      {"rebuilt",
       ByteBuilder()
           .u32_le(2)
           .vint(0)
           .vint(LONGEST_SPARSE_KEY)
           .fill(LONGEST_SPARSE_KEY, 'k')
           .vint(0)
           .vint(1)
           .vint(LONGEST_SPARSE_KEY)
           .vint(1)
           .str("k")
           .vint(0)
           .vint(1)
           .u32_le(0)
           .take(),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermsFile file(file_with_index(c.index));
    auto opened = file.open();
    ASSERT_OK(opened);
    (*opened)->block_index().first_key(c.entry, key);
    EXPECT_EQ(key, Bytes(LONGEST_SPARSE_KEY + 1, 'k'));
    EXPECT_EQ((*opened)->block_index().last_at_most(key, 0, c.entry), c.entry);
  }
}

TEST(SSTable, CraftedKeyRepeatsOpenWithinTheFigure) {
  // Dictionaries whose block index repeats long first keys in a few bytes each: rebuilt
  // whole, their keys would take up to 10,000 times the file. Each opens holding at most
  // 16 times the bytes it reads plus 24 MiB, the figure the README states; its restarts
  // are so spaced that a lookup decodes fewer bytes than an eighth of the longest key (plus
  // a record and an entry); and lookups return (an error here: the blocks lie outside the
  // file's data).
  const std::size_t old_bound_repeats = (8 * 4 * MiB + MiB) / LONGEST_SPARSE_KEY - 1;
  const std::size_t old_bound_empty =
      (4 * MiB - (LONGEST_SPARSE_KEY + 16) - 6 * old_bound_repeats) / 4;
  Bytes bomb;  // sixty thousand entries, each repeating a 60,000-byte first key
  {
    ByteBuilder b;
    b.u32_le(60000).vint(0).vint(60000).fill(60000, 'k').vint(0).vint(1);
    for (int i = 1; i < 60000; ++i) b.vint(60000).vint(0).vint(0).vint(1);
    b.u32_le(0);
    bomb = b.take();
  }
  struct Case {
    const char* name;
    Bytes index;
    std::size_t key_len;  // the longest first key
    bool all_equal;       // every first key is that key
  };
  const Case cases[] = {
      {"4 MiB of one repeated key",
       repeated_key_index(LONGEST_SPARSE_KEY, repeats_filling(LONGEST_SPARSE_KEY, 4 * MiB), 0),
       LONGEST_SPARSE_KEY, true},
      {"16 MiB of one repeated key",
       repeated_key_index(LONGEST_SPARSE_KEY, repeats_filling(LONGEST_SPARSE_KEY, 16 * MiB), 0),
       LONGEST_SPARSE_KEY, true},
      {"4 MiB of a repeated 1 MiB key", repeated_key_index(MiB, repeats_filling(MiB, 4 * MiB), 0),
       MiB, true},
      {"a key of 4 MiB", repeated_key_index(4 * MiB - 32, 0, 0, 4 * MiB), 4 * MiB - 32, true},
      {"4 MiB of empty keys", repeated_key_index(0, 0, (4 * MiB - 16) / 4), 0, true},
      {"repeats, then empty keys",
       repeated_key_index(LONGEST_SPARSE_KEY, old_bound_repeats, old_bound_empty),
       LONGEST_SPARSE_KEY, false},
      {"sixty thousand repeats of 60,000 bytes", bomb, 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = file_with_index(c.index);
    TermsFile file(bytes);
    reset_peak_bytes();
    const std::size_t base = live_bytes();
    auto table = file.open();
    const std::size_t peak = peak_bytes() - base;
    ASSERT_OK(table);
    EXPECT_LE(peak, 16 * bytes.size() + 24 * MiB);
    const BlockIndex& index = (*table)->block_index();
    EXPECT_LE(index.longest_run(), c.key_len / 8 + 64);

    const std::size_t last = index.size() - 1;
    const Bytes repeated(c.key_len, 'k');
    Bytes longer = repeated;
    longer.push_back('z');
    for (const Bytes& key : {repeated, longer, Bytes(c.key_len / 2, 'k'), Bytes{}, Bytes{'z'}}) {
      auto got = (*table)->get(key);  // a value or an error: it returns
      if (got) {
        EXPECT_FALSE(got->has_value());
      }
    }
    if (c.all_equal) {
      // The last of equal first keys.
      EXPECT_EQ(index.last_at_most(repeated, 0, last), last);
      EXPECT_EQ(index.last_at_most(longer, 0, last), last);
      Bytes rebuilt;
      index.first_key(last, rebuilt);
      EXPECT_EQ(rebuilt, repeated);
    }
  }
}

}  // namespace
}  // namespace kavori

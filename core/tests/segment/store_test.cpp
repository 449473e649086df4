/*
 * Tests StoreReader, which opens a document-store file and returns documents by id from a cache of
 * decompressed blocks. Each test builds a file with StoreWriter or write_store, sometimes patches
 * its bytes, writes it to a temporary directory and opens it lazily through FsDirectory. The file
 * holds compressed blocks, an optional dictionary record, and a block index: a u32 count followed
 * by 20-byte entries of first document, offset, compressed length and document count. A 32-byte
 * footer ends the file. Inside a block, each record is a u32 length prefix followed by JSON. The
 * tests cover round trips, caching, exact open-time and per-record errors, the block search and
 * concurrent reads.
 */
#include "segment/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "directories/directory.h"
#include "json/json.h"
#include "support/byte_builder.h"
#include "support/cache_limits.h"
#include "support/store_files.h"
#include "support/store_writer.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::ByteBuilder;
using testing::StoreWriter;
using testing::StoreWriterOptions;

// A record whose text length varies with the id, so records sit at irregular positions.
std::string doc_json(std::uint32_t id) {
  // The number of extra words is id % 23, so record lengths differ and records start at irregular
  // offsets inside blocks.
  std::string text = "document " + std::to_string(id);
  for (std::uint32_t w = 0; w < id % 23; ++w) text += " word" + std::to_string(w * id % 97);
  return R"({"field_values":[[0,{"text":")" + text + R"("}],[1,{"u64":)" + std::to_string(id) +
         "}]]}";
}

// This parses the same JSON the writer stored. If parsing fails it returns an empty Document,
// which would then fail the comparison.
Document expected_doc(std::uint32_t id) {
  auto doc = json::from_json_str<Document>(doc_json(id));
  return doc ? std::move(*doc) : Document{};
}

std::vector<std::string> doc_records(std::uint32_t n) {
  std::vector<std::string> records;
  for (std::uint32_t i = 0; i < n; ++i) records.push_back(doc_json(i));
  return records;
}

// This views the string's bytes in place. The string must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// By default there is no dictionary and one compressed frame per block.
StoreWriterOptions options(std::uint32_t docs_per_block,
                           std::optional<std::vector<std::uint8_t>> dictionary = std::nullopt,
                           std::uint32_t frames_per_block = 1) {
  StoreWriterOptions o;
  o.docs_per_block = docs_per_block;
  o.dictionary = std::move(dictionary);
  o.frames_per_block = frames_per_block;
  return o;
}

// Writes v little-endian over four existing bytes starting at pos. pos + 4 must lie within bytes.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class StoreReaderTest : public ::testing::Test {
 protected:
  // Each call overwrites s.store, so one test can open several files in turn. The cache holds 256
  // blocks unless given otherwise.
  IoResult<std::shared_ptr<StoreReader>> open(const std::vector<std::uint8_t>& bytes,
                                              std::size_t cache_blocks = 256) {
    testing::write_bytes_to_file(path(), bytes);
    KV_ASSIGN_OR_RETURN(auto handle, FsDirectory(dir_.str()).open_lazy("s.store"));
    return StoreReader::open(std::move(handle), cache_blocks);
  }
  std::filesystem::path path() const { return dir_.path() / "s.store"; }

  // The result must be a failure with exactly this kind and message text.
  static void expect_error(const IoResult<std::optional<Document>>& r, IoErrorKind kind,
                           const std::string& message) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
  }

  // A default Schema is passed to every get.
  Schema schema_;
  testing::TempDir dir_;
};

// Each case stores the same 600 records in a different layout and reads every id through a 4-block
// cache, so most reads evict a block.
TEST_F(StoreReaderTest, RoundTripsManyBlocks) {
  const auto records = doc_records(600);
  const auto trained = testing::train_dictionary(records, 4096);
  ASSERT_FALSE(trained.empty());
  const std::string raw_text = doc_json(5) + doc_json(77) + doc_json(300);
  const std::vector<std::uint8_t> raw_content(raw_text.begin(), raw_text.end());

  struct Case {
    const char* name;
    std::uint32_t docs_per_block;
    std::optional<std::vector<std::uint8_t>> dictionary;
    std::uint32_t frames_per_block;
  };
  const Case cases[] = {
      {"16 per block", 16, std::nullopt, 1},
      {"one document per block", 1, std::nullopt, 1},
      {"all in one block", 600, std::nullopt, 1},
      {"three frames per block", 16, std::nullopt, 3},
      {"trained dictionary", 10, trained, 1},
      {"trained dictionary, two frames per block", 32, trained, 2},
      {"raw-content dictionary", 7, raw_content, 1},
      {"empty dictionary", 16, std::vector<std::uint8_t>{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes =
        testing::write_store(records, options(c.docs_per_block, c.dictionary, c.frames_per_block));
    auto reader = open(bytes, /*cache_blocks=*/4);
    ASSERT_OK(reader);
    const StoreReader& store = **reader;
    EXPECT_EQ(store.num_docs(), 600u);
    // The block count is the ceiling of 600 / docs_per_block. For example, 7 per block gives (600
    // + 6) / 7 = 86 blocks.
    EXPECT_EQ(store.block_index().size(), (600 + c.docs_per_block - 1) / c.docs_per_block);
    // Any given dictionary must appear, even an empty one. With none given, dictionary() is null.
    ASSERT_EQ(store.dictionary() != nullptr, c.dictionary.has_value());
    if (c.dictionary) {
      EXPECT_EQ(store.dictionary()->bytes(), *c.dictionary);
    }

    std::vector<std::uint32_t> ids(600);
    for (std::uint32_t i = 0; i < 600; ++i) ids[i] = i;
    // The fixed seed keeps the shuffled order the same on every run.
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    for (std::uint32_t id : ids) {
      auto doc = store.get(id, schema_);
      ASSERT_OK(doc);
      ASSERT_TRUE(doc->has_value()) << id;
      ASSERT_EQ(**doc, expected_doc(id)) << id;
    }
    EXPECT_LE(store.cached_blocks(), 4u);
    // An id equal to num_docs answers "no document", not an error.
    auto past = store.get(600, schema_);
    ASSERT_OK(past);
    EXPECT_FALSE(past->has_value());
  }
}

// Ids at or past the count read nothing; a second fetch from a block reads nothing either.
TEST_F(StoreReaderTest, ReadsOnlyUncachedBlocks) {
  // Ten records at five per block make two blocks, holding ids 0-4 and 5-9.
  auto reader = open(testing::write_store(doc_records(10), options(5)));
  ASSERT_OK(reader);
  const StoreReader& store = **reader;
  ASSERT_EQ(store.num_docs(), 10u);

  auto last = store.get(9, schema_);
  ASSERT_OK(last);
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ(**last, expected_doc(9));
  EXPECT_EQ(store.cached_blocks(), 1u);

  // File reads are counted from here on.
  testing::FileReadCounter counter;
  // These ids are all at or past the count of 10, up to the largest u32. Each answers none and
  // reads nothing.
  for (std::uint32_t id : {10u, 11u, 0xFFFFFFFFu}) {
    auto none = store.get(id, schema_);
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << id;
  }
  auto same_block = store.get(5, schema_);  // cached: no read
  ASSERT_OK(same_block);
  ASSERT_TRUE(same_block->has_value());
  EXPECT_EQ(**same_block, expected_doc(5));

  EXPECT_EQ(counter.reads(), 0u);

  // Id 4 lies in the first block, which is not cached yet, so exactly one read happens.
  auto other_block = store.get(4, schema_);  // must read
  ASSERT_OK(other_block);
  EXPECT_EQ(counter.reads(), 1u);
  EXPECT_EQ(store.cached_blocks(), 2u);
}

TEST_F(StoreReaderTest, BlockLookupWithGapsAndMissingBlocks) {
  // Blocks at 0 (ids 0-4) and at 10 (ids 10-14); the footer counts 15 documents.
  StoreWriter gap(options(5));
  for (std::uint32_t id = 0; id < 5; ++id) gap.add(doc_json(id));
  // Ids 5-9 get no block. The next block starts at 10.
  gap.skip_to(10);
  for (std::uint32_t id = 10; id < 15; ++id) gap.add(doc_json(id));
  auto gap_reader = open(gap.finish());
  ASSERT_OK(gap_reader);
  EXPECT_EQ((*gap_reader)->num_docs(), 15u);
  for (std::uint32_t id : {0u, 3u, 4u, 10u, 12u, 14u}) {
    auto doc = (*gap_reader)->get(id, schema_);
    ASSERT_OK(doc);
    ASSERT_TRUE(doc->has_value()) << id;
    EXPECT_EQ(**doc, expected_doc(id)) << id;
  }
  // These ids are below num_docs, but the search lands on block 0, which ends at 4. That is an
  // error, not an empty answer.
  for (std::uint32_t id : {5u, 7u, 9u}) {
    SCOPED_TRACE(id);
    expect_error((*gap_reader)->get(id, schema_), IoErrorKind::InvalidData,
                 "Doc not found in index");
  }

  // An id below the first block.
  StoreWriter late(options(5));
  // The only block starts at 2, so id 1 precedes every block.
  late.skip_to(2).add(doc_json(2));
  auto late_reader = open(late.finish());
  ASSERT_OK(late_reader);
  expect_error((*late_reader)->get(1, schema_), IoErrorKind::InvalidData, "Doc not found in index");
  EXPECT_OK((*late_reader)->get(2, schema_));

  // An empty block index under a footer that counts documents.
  StoreWriter empty;
  // With no blocks written, the footer still claims 5 documents, so id 0 passes the count check
  // and finds no block.
  empty.footer().num_docs = 5;
  auto empty_reader = open(empty.finish());
  ASSERT_OK(empty_reader);
  expect_error((*empty_reader)->get(0, schema_), IoErrorKind::InvalidData,
               "Doc not found in index");
}

TEST_F(StoreReaderTest, OpenFailures) {
  const auto valid = testing::write_store(doc_records(20), options(10));
  const std::uint64_t size = valid.size();
  // The footer is the last 32 bytes.
  const std::size_t footer = valid.size() - 32;
  // Twenty records at ten per block make two 20-byte entries. The u32 entry count sits just before
  // them.
  const std::size_t count_pos = footer - 4 - 2 * 20;  // the block index of two entries

  auto with_u32 = [&](std::size_t pos, std::uint32_t v) {
    auto b = valid;
    put_u32(b, pos, v);
    return b;
  };
  // Rebuilds the same 20-record store and lets set change the footer before it is written.
  auto with_footer = [&](auto set) {
    StoreWriter w(options(10));
    for (std::uint32_t i = 0; i < 20; ++i) w.add(doc_json(i));
    set(w.footer());
    return w.finish();
  };
  // A dictionary record whose length runs past the end of the file.
  StoreWriter long_dict(options(16, std::vector<std::uint8_t>(8, 1)));
  long_dict.add(doc_json(0));
  auto long_dict_bytes = long_dict.finish();
  // The dictionary record starts right after the last block. Its first u32 is its length, which is
  // then overwritten with 1000 so it runs past the end of the file.
  const std::uint64_t dict_offset =
      long_dict.blocks().back().offset + long_dict.blocks().back().compressed_len;
  put_u32(long_dict_bytes, dict_offset, 1000);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    std::string message;
  };
  // Magic is checked before version. An entry count larger than the entries present, or an index
  // shorter than 4 bytes, reads past the end. Dictionary errors report a half-open byte range. An
  // offset of size + 100 gives size+100..size+104, which is the 4-byte length. A length of 1000
  // gives dict_offset+4..dict_offset+1004.
  const Case cases[] = {
      {"empty file", {}, IoErrorKind::InvalidData, "Store too small"},
      {"31 bytes", std::vector<std::uint8_t>(31, 0), IoErrorKind::InvalidData, "Store too small"},
      {"wrong magic and version", with_footer([](auto& f) {
         f.magic = 0x53544F53;
         f.version = 3;
       }),
       IoErrorKind::InvalidData, "Invalid store magic"},
      {"32 zero bytes", std::vector<std::uint8_t>(32, 0), IoErrorKind::InvalidData,
       "Invalid store magic"},
      {"version 1", with_footer([](auto& f) { f.version = 1; }), IoErrorKind::InvalidData,
       "Unsupported store version: 1"},
      {"count beyond the entries", with_u32(count_pos, 3), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"huge count", with_u32(count_pos, 0xFFFFFFFF), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"index under 4 bytes", with_footer([&](auto& f) { f.index_offset = size - 32 - 3; }),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"dictionary offset past the end", with_footer([&](auto& f) {
         f.has_dict = 1;
         f.dict_offset = size + 100;
       }),
       IoErrorKind::InvalidInput,
       "Range " + std::to_string(size + 100) + ".." + std::to_string(size + 104) +
           " out of bounds (file size: " + std::to_string(size) + ")"},
      {"dictionary length past the end", long_dict_bytes, IoErrorKind::InvalidInput,
       "Range " + std::to_string(dict_offset + 4) + ".." + std::to_string(dict_offset + 1004) +
           " out of bounds (file size: " + std::to_string(long_dict_bytes.size()) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = open(c.bytes);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind, c.kind);
    EXPECT_EQ(reader.error().message, c.message);
  }

  // A block index start beyond the footer (damaged index_offset, or a dictionary record
  // running into the footer) is a reversed range, refused without reading.
  for (std::uint64_t index_offset : {size - 31, size, std::uint64_t{~0ULL}}) {
    SCOPED_TRACE(index_offset);
    auto reader = open(with_footer([&](auto& f) { f.index_offset = index_offset; }));
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind, IoErrorKind::InvalidInput);
  }
  auto wrapped = open(with_footer([&](auto& f) {
    f.has_dict = 1;
    // Adding 4 would wrap to a small number. The reader must refuse this rather than read a
    // wrapped range.
    f.dict_offset = ~0ULL - 1;  // dict_offset + 4 passes 2^64
  }));
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind, IoErrorKind::InvalidInput);
}

// A dictionary is used only when has_dict is set and dict_offset is nonzero. Otherwise the index
// is read from index_offset.
TEST_F(StoreReaderTest, DictionaryNeedsFlagAndOffset) {
  // has_dict without an offset, and an offset without has_dict: no dictionary either way,
  // and the block index starts at index_offset.
  for (bool flag_only : {true, false}) {
    SCOPED_TRACE(flag_only ? "has_dict 1, dict_offset 0" : "has_dict 0, dict_offset 12345");
    StoreWriter w(options(4));
    for (std::uint32_t i = 0; i < 10; ++i) w.add(doc_json(i));
    w.footer().has_dict = flag_only ? 1 : 0;
    w.footer().dict_offset = flag_only ? 0 : 12345;
    auto reader = open(w.finish());
    ASSERT_OK(reader);
    EXPECT_EQ((*reader)->dictionary(), nullptr);
    // Ten documents at four per block make three blocks.
    EXPECT_EQ((*reader)->block_index().size(), 3u);
    auto doc = (*reader)->get(9, schema_);
    ASSERT_OK(doc);
    ASSERT_TRUE(doc->has_value());
    EXPECT_EQ(**doc, expected_doc(9));
  }
}

TEST_F(StoreReaderTest, DamagedRecordsAndBlocks) {
  const std::string bad_json = R"({"field_values":[[0,{"txt":"a"}]]})";
  auto json_message = [](std::string_view text) {
    auto r = json::from_json_str<Document>(text);
    return r ? std::string("(decoded)") : r.error().message;
  };
  // One well-formed record: a length prefix and the JSON of document 3.
  const auto good = ByteBuilder().u32_le(doc_json(3).size()).str(doc_json(3)).take();
  auto truncated_frame = testing::zstd_frame(as_bytes(doc_json(0)));
  // Dropping the last 3 bytes leaves a zstd frame that ends early.
  truncated_frame.resize(truncated_frame.size() - 3);

  StoreWriter w(options(1));
  // A zero-length record is empty JSON, which fails to parse at column 0.
  w.add_record({});                                                   // id 0
  // The prefix claims 100 bytes but only 5 follow. Id 1 fails on its own length. Id 2 fails
  // because reaching it means stepping over id 1.
  w.add_raw_block(ByteBuilder().u32_le(100).str("abcde").take(), 2);  // ids 1, 2
  // The two bytes after the good record can't hold a 4-byte prefix. So id 3 decodes and id 4 fails
  // on a short read.
  w.add_raw_block(ByteBuilder().raw(good).u16_le(7).take(), 2);       // ids 3, 4
  w.add_raw_block({}, 1);                                             // id 5
  // The field value uses "txt", so the expected message is whatever json::from_json_str reports
  // for it.
  w.add(bad_json);                                                    // id 6
  w.add_compressed_block(truncated_frame, 1);                         // id 7
  w.add_compressed_block(as_bytes("not a zstd frame"), 1);            // id 8
  auto reader = open(w.finish());
  ASSERT_OK(reader);
  const StoreReader& store = **reader;

  struct Case {
    std::uint32_t id;
    IoErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {0, IoErrorKind::InvalidData, "EOF while parsing a value at line 1 column 0"},
      {1, IoErrorKind::InvalidData, "Invalid doc length"},  // the target runs past its block
      {2, IoErrorKind::InvalidData, "Invalid doc length"},  // a record before it does
      {4, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},  // prefix cut short
      {5, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},  // empty block
      {6, IoErrorKind::InvalidData, json_message(bad_json)},
      {7, IoErrorKind::Other, "incomplete frame"},
      {8, IoErrorKind::Other, "Unknown frame descriptor"},
  };
  // The second round reads every block from the cache and must give identical errors.
  for (int round = 0; round < 2; ++round) {  // the second from the cache: the same answers
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      expect_error(store.get(c.id, schema_), c.kind, c.message);
    }
  }
  // Id 3 decodes even though id 4 in the same block fails. The writer made seven blocks, one per
  // call.
  auto third = store.get(3, schema_);
  ASSERT_OK(third);
  ASSERT_TRUE(third->has_value());
  EXPECT_EQ(**third, expected_doc(3));
  // Blocks whose records failed stay cached, and so do the failures of the two blocks that
  // did not decompress.
  EXPECT_EQ(store.cached_blocks(), 7u);
}

// Whatever a fetch answers, or the error it fails with.
std::string answer(const IoResult<std::optional<Document>>& r) {
  // Turns a result into one comparable string: "error kind: message", "none", or the fields with
  // their text or u64 values.
  if (!r)
    return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " +
           std::string(r.error().message);
  if (!r->has_value()) return "none";
  std::string out = "document";
  for (const auto& [field, value] : (**r).field_values) {
    out += " " + std::to_string(field);
    if (const auto* t = std::get_if<std::string>(&value.value)) out += "=" + *t;
    if (const auto* u = std::get_if<std::uint64_t>(&value.value)) out += "=" + std::to_string(*u);
  }
  return out;
}

// Patching the index breaks its ordering. Every id is answered on a fresh reader and again after
// one other fetch, and the two answers must match. This shows the result depends only on the file,
// not on what is cached.
TEST_F(StoreReaderTest, AnswersDoNotDependOnEarlierFetches) {
  // Four blocks of 16 documents whose index names the first documents 0, 16, 20, 16: two
  // entries share a first document. Every id, fetched on a fresh reader and after a fetch of
  // any other id, gets the same answer.
  auto bytes = testing::write_store(doc_records(64), options(16));
  // The entries start after the u32 count, 4 × 20 bytes before the footer.
  const std::size_t entries = bytes.size() - StoreFooter::LEN - 4 * StoreBlockEntry::LEN;
  // The first documents become 0, 16, 20, 16: not ascending, and 16 appears twice.
  const std::uint32_t first_docs[] = {0, 16, 20, 16};
  for (std::size_t i = 0; i < 4; ++i) {
    put_u32(bytes, entries + i * StoreBlockEntry::LEN, first_docs[i]);
  }
  // A count of 66 puts ids 64 and 65 below num_docs but past every stored record.
  put_u32(bytes, bytes.size() - StoreFooter::LEN + 16, 66);  // the footer's num_docs
  constexpr std::uint32_t IDS = 66;
  testing::write_bytes_to_file(path(), bytes);
  // Opens the file already written, so each reader starts with an empty cache.
  auto reopen = [&]() -> IoResult<std::shared_ptr<StoreReader>> {
    KV_ASSIGN_OR_RETURN(auto handle, FsDirectory(dir_.str()).open_lazy("s.store"));
    return StoreReader::open(std::move(handle), 256);
  };
  std::vector<std::string> fresh;
  for (std::uint32_t id = 0; id < IDS; ++id) {
    auto reader = reopen();
    ASSERT_OK(reader);
    fresh.push_back(answer((*reader)->get(id, schema_)));
  }
  // The entry found for 20 (the second of first document 16) holds documents 48 to 63.
  EXPECT_EQ(fresh[20], answer(std::optional<Document>(expected_doc(52))));
  // For id 17: mid 2 has 20, and 17 < 20, so base stays 0. Mid 1 has 16, so base moves to 1. Block
  // 1 holds 16-31, so the answer is 17 itself.
  EXPECT_EQ(fresh[17], answer(std::optional<Document>(expected_doc(17))));
  std::size_t differ = 0;
  for (std::uint32_t before = 0; before < IDS; ++before) {
    for (std::uint32_t id = 0; id < IDS; ++id) {
      if (id == before) continue;
      auto again = reopen();
      ASSERT_OK(again);
      (void)(*again)->get(before, schema_);
      const std::string got = answer((*again)->get(id, schema_));
      // All 66 × 65 ordered pairs are checked, but only the first five mismatches are reported.
      if (got != fresh[id] && ++differ <= 5) {
        ADD_FAILURE() << "get(" << id << ") after get(" << before << "): " << got
                      << ", fresh: " << fresh[id];
      }
    }
  }
  EXPECT_EQ(differ, 0u);
}

TEST_F(StoreReaderTest, BlockPastTheLimitIsRememberedAsDamage) {
  // A test-only limit of 64 KiB stands for the real one (and the cache budget with it): a
  // block of exactly the limit is kept (alone: it fills the budget), one past it is refused
  // and remembered, so that a second fetch decodes neither of them again.
  constexpr std::size_t LIMIT = 64 << 10;
  // For this scope, both the block-size limit and the cache budget are 64 KiB.
  const testing::ScopedBlockCacheLimits limits({LIMIT, LIMIT});
  auto text_record = [](std::size_t record_len) {
    const std::string head = R"({"field_values":[[0,{"text":")", tail = R"("}]]})";
    // Pads with 'w' so the whole JSON record is exactly record_len bytes.
    return head + std::string(record_len - head.size() - tail.size(), 'w') + tail;
  };
  StoreWriter w(options(1));
  w.add(doc_json(0));
  // With one document per block, 65532 bytes of JSON plus the 4-byte prefix decompress to exactly
  // 65536.
  w.add(text_record(LIMIT - 4));  // with its length prefix, exactly the limit
  w.add(text_record(LIMIT));      // 4 bytes past it
  auto reader = open(w.finish());
  ASSERT_OK(reader);
  const StoreReader& store = **reader;
  for (std::uint32_t id = 0; id < 3; ++id) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("id " + std::to_string(id) + ", fetch " + std::to_string(round));
      const std::uint64_t before = detail::decompressions_on_this_thread();
      auto r = store.get(id, schema_);
      // The first fetch of an id decompresses once, and the second decompresses nothing. This
      // holds for the refused block too, because its failure is cached.
      EXPECT_EQ(detail::decompressions_on_this_thread() - before, round == 0 ? 1u : 0u);
      if (id == 2) {
        expect_error(r, IoErrorKind::InvalidData,
                     "Decompressed block exceeds the limit of 65536 bytes");
      } else {
        ASSERT_OK(r);
        EXPECT_TRUE(r->has_value());
      }
      if (id == 1) {
        // This block alone fills the 64 KiB budget.
        EXPECT_EQ(store.cached_bytes(), LIMIT);
      }
    }
  }
  // The failure stays with a small block beside it.
  ASSERT_OK(store.get(0, schema_));
  const std::uint64_t before = detail::decompressions_on_this_thread();
  expect_error(store.get(2, schema_), IoErrorKind::InvalidData,
               "Decompressed block exceeds the limit of 65536 bytes");
  EXPECT_EQ(detail::decompressions_on_this_thread() - before, 0u);
  EXPECT_EQ(store.cached_blocks(), 2u);
}

TEST_F(StoreReaderTest, BlockRangeMustLieInDataRegion) {
  // With a dictionary the block index is found through the dictionary record, so a damaged
  // index_offset shrinks only the data region.
  StoreWriter w(options(16, std::vector<std::uint8_t>{}));
  w.add(doc_json(0));
  // An index_offset of 0 leaves a data region of length 0. The block's range 0..len then falls
  // outside it and is reported against a slice length of 0.
  w.footer().index_offset = 0;
  auto reader = open(w.finish());
  ASSERT_OK(reader);
  const std::uint32_t len = w.blocks()[0].compressed_len;
  expect_error((*reader)->get(0, schema_), IoErrorKind::InvalidInput,
               "Range 0.." + std::to_string(len) + " out of bounds (slice len: 0)");

  // A block offset whose end passes 2^64 is refused, never wrapped into a valid range.
  auto bytes = testing::write_store(doc_records(3), options(16));
  // Skipping the 32-byte footer, the one 20-byte entry and its 4-byte first document lands on the
  // entry's u64 offset.
  const std::size_t offset_pos = bytes.size() - 32 - 20 + 4;  // the one entry's offset
  for (int i = 0; i < 8; ++i) bytes[offset_pos + i] = 0xFF;
  auto wrapped = open(bytes);
  ASSERT_OK(wrapped);
  // Id 1 lies in the only block, whose offset plus length passes 2^64.
  auto doc = (*wrapped)->get(1, schema_);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind, IoErrorKind::InvalidInput);
}

// Four threads make 500 random reads each over 38 blocks (300 records at 8 per block) through a
// 3-block cache, so blocks are evicted constantly while other threads read.
TEST_F(StoreReaderTest, ConcurrentFetchesShareOneCache) {
  auto reader = open(testing::write_store(doc_records(300), options(8)),
                     /*cache_blocks=*/3);
  ASSERT_OK(reader);
  const StoreReader& store = **reader;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread counts failures in its own slot, so the threads never write the same element.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 500; ++i) {
        const std::uint32_t id = rng() % 300;
        auto doc = store.get(id, schema_);
        if (!doc || !doc->has_value() || **doc != expected_doc(id)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_LE(store.cached_blocks(), 3u);
}

TEST(StoreBlockIndex, DecodesEntriesAndRefusesShortInput) {
  // clang-format off
  const auto two = ByteBuilder().u32_le(2)
                       .u32_le(0).u64_le(0).u32_le(30).u32_le(4)
                       .u32_le(4).u64_le(30).u32_le(25).u32_le(6)
                       .take();
  // clang-format on
  auto entries = decode_block_index(OwnedBytes(two));
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1], (StoreBlockEntry{4, 30, 25, 6}));

  auto trailing = two;
  // Seven bytes is less than one entry, so the extra bytes add nothing to the result.
  trailing.insert(trailing.end(), 7, 0xAB);  // ignored, and not kept
  auto kept = decode_block_index(OwnedBytes(trailing));
  ASSERT_OK(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0], (StoreBlockEntry{0, 0, 30, 4}));
  EXPECT_EQ((*kept)[1], (StoreBlockEntry{4, 30, 25, 6}));

  // Every proper prefix must fail with the same short-read message. This includes the empty input
  // and the cuts inside the count.
  for (std::size_t n = 0; n < two.size(); ++n) {  // every truncation fails cleanly
    auto r = decode_block_index(OwnedBytes(two).window(0, n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().message, "failed to fill whole buffer") << n;
  }
}

}  // namespace
}  // namespace kavori

namespace kavori {
namespace {

// The block search of the store's reading rules, step by step, as the reference.
std::size_t reference_find(const std::vector<std::uint32_t>& first_docs, std::uint32_t doc) {
  // Narrows the range from size entries, and each step moves base to mid when doc is not below
  // first_docs[mid]. On sorted input this gives the last entry whose first document is at most
  // doc, or 0 when doc precedes them all. For example, with {0, 3, 20, 21, 40} and doc 20: mid 2
  // moves base to 2, then mid 3 (21) leaves it, giving 2. Unsorted input still gives one fixed
  // index. An empty vector gives 0.
  std::size_t size = first_docs.size();
  std::size_t base = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!(doc < first_docs[mid])) base = mid;
    size -= half;
  }
  return base;
}

// find must return the same entry as reference_find for ascending, equal, descending and
// out-of-order first documents, and for values near the top of u32.
TEST(StoreBlockIndex, FindAgreesWithTheBinarySearchOnEveryIndex) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> first_docs;
    std::vector<std::uint32_t> num_docs;
  };
  const std::vector<Case> cases = {
      {"even blocks", {0, 8, 16, 24, 32}, {8, 8, 8, 8, 5}},
      {"one block", {0}, {40}},
      {"uneven blocks", {0, 3, 20, 21, 40}, {3, 17, 1, 19, 2}},
      {"first block claims more than it holds", {0, 4, 8}, {10, 4, 4}},
      {"first block of length 0", {0, 4, 8}, {0, 4, 4}},
      {"gap and late start", {5, 9, 30}, {4, 4, 4}},
      {"equal first_docs", {0, 8, 8, 8, 16}, {8, 0, 0, 8, 8}},
      {"descending (damaged)", {32, 24, 16, 8, 0}, {8, 8, 8, 8, 8}},
      {"one entry out of order (damaged)", {0, 8, 40, 24, 32}, {8, 8, 8, 8, 8}},
      {"near the top of u32", {0, 0xFFFFFFF0u}, {0x80000000u, 0x10}},
  };
  for (const Case& c : cases) {
    ByteBuilder b;
    b.u32_le(static_cast<std::uint32_t>(c.first_docs.size()));
    for (std::size_t i = 0; i < c.first_docs.size(); ++i) {
      // The offsets and lengths are filler. Only first_doc affects the search.
      b.u32_le(c.first_docs[i]).u64_le(100 * i).u32_le(10).u32_le(c.num_docs[i]);
    }
    auto index = decode_block_index(OwnedBytes(b.take()));
    ASSERT_OK(index);
    ASSERT_EQ(index->size(), c.first_docs.size()) << c.name;
    // Fixed probes cover zero, the middle of u32, both sides of 0xFFFFFFF0 and the maximum. The
    // loop adds every id below 64.
    std::vector<std::uint32_t> probes = {0, 1, 0x7FFFFFFFu, 0xFFFFFFEFu, 0xFFFFFFF0u, 0xFFFFFFFFu};
    for (std::uint32_t d = 0; d < 64; ++d) probes.push_back(d);
    for (const std::uint32_t d : probes) {
      EXPECT_EQ(index->find(d), reference_find(c.first_docs, d)) << c.name << ", doc " << d;
    }
    EXPECT_EQ((*index)[index->size() - 1].first_doc, c.first_docs.back()) << c.name;
  }
}

}  // namespace
}  // namespace kavori

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "segment/reader.h"
#include "support/index_writer.h"
#include "support/meta_writer.h"
#include "support/postings_writer.h"
#include "support/sstable_writer.h"
#include "support/store_files.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::Posting;
using testing::TempDir;
using testing::TermEntry;

const char* SCHEMA = R"({"fields":[
  {"name":"body","field_type":"text","indexed":true,"stored":true}],
  "name_to_field":{"body":0}})";

std::vector<Posting> drain(const BlockPostingList& list) {
  std::vector<Posting> out;
  auto it = list.iterator();
  for (std::uint32_t d = it.doc(); d != TERMINATED; d = it.advance()) {
    out.emplace_back(d, it.term_freq());
  }
  return out;
}

// A segment of `n` documents "w0 ... " where document d holds the word "common" d % 3 + 1
// times and the word "rare" only in document 5.
testing::SegmentSpec make_segment(int n) {
  testing::SegmentSpec spec;
  spec.id = 1;
  for (int d = 0; d < n; ++d) {
    std::string text;
    for (int k = 0; k <= d % 3; ++k) text += "Common ";
    if (d == 5) text += "rare";
    spec.documents.push_back(R"({"field_values":[[0,{"text":")" + text + R"("}]]})");
  }
  return spec;
}

TEST(SegmentReaderPostings, InlineAndExternalLists) {
  TempDir dir;
  ASSERT_TRUE(testing::write_segment(dir.str(), SCHEMA, make_segment(300)));
  auto schema = json::from_json_str<Schema>(SCHEMA);
  ASSERT_TRUE(schema.has_value());
  FsDirectory fs(dir.str());
  auto reader = SegmentReader::open(fs, 1, std::make_shared<const Schema>(*schema), 0, 4);
  ASSERT_OK(reader);

  auto common = reader->get_postings(0, "common");
  ASSERT_OK(common);
  ASSERT_TRUE(common->has_value());
  const auto postings = drain(**common);
  ASSERT_EQ(postings.size(), 300u);
  for (std::uint32_t d = 0; d < 300; ++d) {
    EXPECT_EQ(postings[d], Posting(d, d % 3 + 1));
  }

  auto rare = reader->get_postings(0, "rare");  // short: kept inline in the dictionary
  ASSERT_OK(rare);
  ASSERT_TRUE(rare->has_value());
  EXPECT_EQ(drain(**rare), (std::vector<Posting>{{5, 1}}));

  for (const auto& [field, term] : std::vector<std::pair<Field, std::string>>{
           {0, "Common"}, {0, "absent"}, {1, "common"}, {0, ""}}) {
    auto none = reader->get_postings(field, term);
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << field << " " << term;
  }
}

// A list views the buffer its bytes were read into and keeps it until the list and its
// cursors are gone; the buffer then serves later lookups. A cursor that outlives its list
// must read its own bytes while other lists are read into other buffers.
TEST(SegmentReaderPostings, ListsKeepTheirBuffersWhileRead) {
  testing::SegmentSpec spec;
  spec.id = 1;
  for (int d = 0; d < 600; ++d) {
    const char* text = d % 2 == 0 ? "common even" : "common";
    spec.documents.push_back(R"({"field_values":[[0,{"text":")" + std::string(text) + R"("}]]})");
  }
  TempDir dir;
  ASSERT_TRUE(testing::write_segment(dir.str(), SCHEMA, spec));
  auto schema = json::from_json_str<Schema>(SCHEMA);
  ASSERT_TRUE(schema.has_value());
  FsDirectory fs(dir.str());
  auto reader = SegmentReader::open(fs, 1, std::make_shared<const Schema>(*schema), 0, 4);
  ASSERT_OK(reader);
  const auto expect = [](std::uint32_t step) {
    std::vector<Posting> out;
    for (std::uint32_t d = 0; d < 600; d += step) out.emplace_back(d, 1);
    return out;
  };

  for (int round = 0; round < 3; ++round) {
    BlockPostingIterator common;
    {
      auto list = reader->get_postings(0, "common");
      ASSERT_OK(list);
      ASSERT_TRUE(list->has_value());
      common = (*list)->iterator();
    }
    ASSERT_EQ(common.doc(), 0u);
    ASSERT_EQ(common.seek(300), 300u);
    for (int k = 0; k < 2; ++k) {
      auto even = reader->get_postings(0, "even");
      ASSERT_OK(even);
      ASSERT_TRUE(even->has_value());
      EXPECT_EQ(drain(**even), expect(2)) << round;
    }
    std::vector<Posting> rest;
    for (std::uint32_t d = common.doc(); d != TERMINATED; d = common.advance()) {
      rest.emplace_back(d, common.term_freq());
    }
    const auto all = expect(1);
    EXPECT_EQ(rest, std::vector<Posting>(all.begin() + 300, all.end())) << round;
  }
}

// Every list of a segment ends before a doc at or past the segment's document count, inline
// and external alike; a list ending at the last document is read whole.
TEST(SegmentReaderPostings, NoDocPastTheSegment) {
  TempDir dir;
  ASSERT_TRUE(testing::write_segment(dir.str(), SCHEMA, make_segment(10)));
  struct Case {
    const char* term;
    std::vector<Posting> postings;
    std::vector<Posting> expected;
  };
  const std::vector<Case> cases = {
      {"a", {{3, 1}, {15, 2}}, {{3, 1}}},
      {"b", {{3, 1}, {9, 2}}, {{3, 1}, {9, 2}}},
      {"c", {{10, 1}}, {}},
  };
  testing::PostingsWriter inline_post({.max_inline = 8});
  testing::PostingsWriter external_post({.max_inline = 0});
  std::vector<TermEntry> entries;
  for (const Case& c : cases) {
    const TermInfo in_dict = inline_post.add(c.postings);
    ASSERT_TRUE(in_dict.is_inline());
    entries.push_back({testing::term_key(0, std::string("i") + c.term), in_dict});
  }
  for (const Case& c : cases) {
    const TermInfo in_post = external_post.add(c.postings);
    ASSERT_FALSE(in_post.is_inline());
    entries.push_back({testing::term_key(0, std::string("x") + c.term), in_post});
  }
  const auto files = kavori::SegmentFiles::make(1);
  testing::write_bytes_to_file(dir.path() / files.terms_path,
                               testing::write_sstable(entries).bytes);
  testing::write_bytes_to_file(dir.path() / files.postings_path, external_post.bytes());

  auto schema = json::from_json_str<Schema>(SCHEMA);
  ASSERT_TRUE(schema.has_value());
  FsDirectory fs(dir.str());
  auto reader = SegmentReader::open(fs, 1, std::make_shared<const Schema>(*schema), 10, 4);
  ASSERT_OK(reader);
  ASSERT_EQ(reader->num_docs(), 10u);
  for (const char* kind : {"i", "x"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + c.term);
      auto list = reader->get_postings(0, std::string(kind) + c.term);
      ASSERT_OK(list);
      ASSERT_TRUE(list->has_value());
      EXPECT_EQ((*list)->num_docs(), 10u);
      EXPECT_EQ((*list)->doc_freq(), c.postings.size());  // the stored count, as it is
      EXPECT_EQ(drain(**list), c.expected);
    }
  }
}

TEST(SegmentReaderPostings, DamagedTermInfos) {
  TempDir dir;
  ASSERT_TRUE(testing::write_segment(dir.str(), SCHEMA, make_segment(3)));
  // Replace the dictionary with one whose entries point nowhere sensible.
  const std::uint64_t post_size = 100;
  std::vector<std::uint8_t> post(post_size, 0);
  const std::vector<std::uint8_t> bad_payload = {0x80, 0x80};  // a cut varint
  std::vector<TermEntry> entries = {
      {testing::term_key(0, "a"), TermInfo::make_external(0, 90, 10)},    // ends at the file size
      {testing::term_key(0, "b"), TermInfo::make_external(0, 90, 11)},    // one past it
      {testing::term_key(0, "c"), TermInfo::make_external(0, ~0ULL, 2)},  // the sum wraps
      {testing::term_key(0, "d"), TermInfo::make_inline(1, bad_payload)},
  };
  const auto files = kavori::SegmentFiles::make(1);
  testing::write_bytes_to_file(dir.path() / files.terms_path,
                               testing::write_sstable(entries).bytes);
  testing::write_bytes_to_file(dir.path() / files.postings_path, post);

  auto schema = json::from_json_str<Schema>(SCHEMA);
  ASSERT_TRUE(schema.has_value());
  FsDirectory fs(dir.str());
  auto reader = SegmentReader::open(fs, 1, std::make_shared<const Schema>(*schema), 0, 4);
  ASSERT_OK(reader);

  // Ten zero bytes are no valid list, but the range itself is accepted.
  auto a = reader->get_postings(0, "a");
  if (!a.has_value()) {
    EXPECT_EQ(a.error().kind(), Error::Kind::Io);
  }
  for (const char* term : {"b", "c"}) {
    auto r = reader->get_postings(0, term);
    ASSERT_FALSE(r.has_value()) << term;
    EXPECT_EQ(r.error().message(), "Index corruption: Posting offset out of bounds");
  }
  auto d = reader->get_postings(0, "d");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "Index corruption: TermInfo has neither inline nor external data");
}

// The listed id names the files; the id stored in `.meta` is kept but never compared. The
// store's own count, not the metadata's, bounds SegmentReader::doc.
TEST(SegmentReader, MetaIsTakenAsStored) {
  TempDir dir;
  ASSERT_TRUE(testing::write_segment(dir.str(), SCHEMA, make_segment(3)));
  const auto files = SegmentFiles::make(1);
  const SegmentId stored_id = (static_cast<SegmentId>(7) << 64) | 0x99;
  testing::write_bytes_to_file(dir.path() / files.meta_path, testing::write_meta(stored_id, 5, {}));

  auto schema = json::from_json_str<Schema>(SCHEMA);
  ASSERT_TRUE(schema.has_value());
  FsDirectory fs(dir.str());
  auto reader = SegmentReader::open(fs, 1, std::make_shared<const Schema>(*schema), 40, 4);
  ASSERT_OK(reader);
  EXPECT_TRUE(reader->meta().segment_id == stored_id);
  EXPECT_EQ(reader->num_docs(), 5u);
  EXPECT_EQ(reader->doc_offset(), 40u);

  auto last = reader->doc(2);
  ASSERT_OK(last);
  EXPECT_TRUE(last->has_value());
  for (std::uint32_t id : {3u, 4u, 5u}) {  // below meta's count but not the store's
    auto doc = reader->doc(id);
    ASSERT_OK(doc);
    EXPECT_FALSE(doc->has_value()) << id;
  }
}

}  // namespace
}  // namespace kavori

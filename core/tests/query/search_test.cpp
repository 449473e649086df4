// Term and boolean queries run through search_segment over writer-made segments.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "query/boolean.h"
#include "query/collector.h"
#include "query/term.h"
#include "schema.h"
#include "segment/reader.h"
#include "support/byte_builder.h"
#include "support/index_writer.h"
#include "support/meta_writer.h"
#include "support/postings_writer.h"
#include "support/sstable_writer.h"
#include "support/store_files.h"
#include "support/store_writer.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::TempDir;

// BODY and TITLE must equal the ids that SCHEMA's name_to_field gives "body" and "title", because
// records and queries refer to fields only by these numbers.
constexpr Field BODY = 0;
constexpr Field TITLE = 1;
// The one id for every segment here: it names the files written, the reader opened and each
// `.meta` written by hand, so all of them must agree.
constexpr SegmentId SEGMENT_ID = 0x5e9;

// Both fields are indexed text. The string is parsed twice: once by the test writer and once in
// write, which hands the reader its own Schema.
const char* SCHEMA = R"({"fields":[
  {"name":"body","field_type":"text","indexed":true,"stored":true},
  {"name":"title","field_type":"text","indexed":true,"stored":true}],
  "name_to_field":{"body":0,"title":1}})";

// Scores are compared by exact bit pattern, so a change in the last bit of a float fails the test
// rather than passing inside a tolerance.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Builds a stored document as JSON: field 0 always, and field 1 only when a title is given. The
// text is spliced in without escaping, so callers pass plain words only.
std::string record(const std::string& body, const std::optional<std::string>& title = {}) {
  std::string r = R"({"field_values":[[0,{"text":")" + body + R"("}])";
  if (title) r += R"(,[1,{"text":")" + *title + R"("}])";
  return r + "]}";
}

// A segment written into its own scratch directory and opened.
class OpenSegment {
 public:
  const SegmentReader& reader() const { return *reader_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The segment of these stored records, as the test writer builds it.
  static std::unique_ptr<OpenSegment> of_documents(const std::vector<std::string>& records,
                                                   const testing::IndexWriterOptions& opts = {}) {
    // Writer-built bytes go straight to disk; use build and of_bytes separately when a file must
    // be altered first.
    return of_bytes(build(records, opts));
  }
  static testing::SegmentBytes build(const std::vector<std::string>& records,
                                     const testing::IndexWriterOptions& opts = {}) {
    auto bytes = testing::build_segment(SCHEMA, testing::SegmentSpec{SEGMENT_ID, records}, opts);
    // EXPECT rather than ASSERT, because gtest's ASSERT can only return from a void function. On
    // failure an empty SegmentBytes is returned, and the test goes on to fail later.
    EXPECT_TRUE(bytes.has_value()) << bytes.error();
    return bytes ? std::move(*bytes) : testing::SegmentBytes{};
  }
  // Writes the files (`.vectors` is not needed by this schema) and opens the segment with
  // its first document at `doc_offset` of the index.
  static std::unique_ptr<OpenSegment> of_bytes(const testing::SegmentBytes& bytes,
                                               std::uint32_t doc_offset = 0) {
    // The constructor is private, so make_unique cannot reach it and `new` is used inside the
    // class.
    auto s = std::unique_ptr<OpenSegment>(new OpenSegment);
    // write stops at its first failed ASSERT, leaving reader_ empty.
    s->write(bytes, doc_offset);
    return s;
  }
  // search_segments takes shared readers, so this copies the open reader into a shared_ptr.
  std::shared_ptr<const SegmentReader> shared() const {
    return std::make_shared<const SegmentReader>(*reader_);
  }

 private:
  void write(const testing::SegmentBytes& bytes, std::uint32_t doc_offset) {
    // Each part goes under the name SegmentFiles derives from SEGMENT_ID, which is where
    // SegmentReader::open looks for it.
    const SegmentFiles files = SegmentFiles::make(SEGMENT_ID);
    testing::write_bytes_to_file(dir() / files.terms_path, bytes.terms);
    testing::write_bytes_to_file(dir() / files.postings_path, bytes.postings);
    testing::write_bytes_to_file(dir() / files.store_path, bytes.store);
    testing::write_bytes_to_file(dir() / files.meta_path, bytes.meta);
    auto schema = json::from_json_str<Schema>(SCHEMA);
    ASSERT_TRUE(schema.has_value());
    // doc_offset moves the segment's local ids into index-wide ids; the two-segment test opens its
    // second segment at 10.
    auto reader =
        SegmentReader::open(FsDirectory(dir_.str()), SEGMENT_ID,
                            std::make_shared<const Schema>(std::move(*schema)), doc_offset, 16);
    ASSERT_OK(reader);
    reader_.emplace(std::move(*reader));
  }

  OpenSegment() = default;
  // Members are destroyed in reverse order, so reader_ goes before the directory it reads from.
  TempDir dir_;
  std::optional<SegmentReader> reader_;
};

// On a search error the failure is recorded and an empty list comes back, so callers can compare
// without checking first. The limit defaults to 100.
std::vector<Hit> search(const OpenSegment& seg, const Query& q, std::uint64_t limit = 100) {
  auto hits = search_segment(seg.reader(), q, limit);
  EXPECT_OK(hits);
  return hits ? std::move(*hits) : std::vector<Hit>{};
}

// Takes the hits by value and sorts their ids, so a comparison ignores rank order and checks
// membership only.
std::vector<std::uint32_t> docs_of(std::vector<Hit> hits) {
  std::vector<std::uint32_t> d;
  for (const Hit& h : hits) d.push_back(h.doc);
  std::sort(d.begin(), d.end());
  return d;
}

// The whole input becomes one term, lower-cased without being split into words.
TEST(TermQuery, LowerCasesTheWholeTerm) {
  struct Case {
    const char* input;
    const char* term;
  };
  const Case CASES[] = {
      {"Hello", "hello"},
      {"New YORK", "new york"},  // one term, never split
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},  // final sigma at word ends, small sigma inside
      {"", ""},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(TermQuery(BODY, c.input).term(), c.term);
  }
}

// Docs 0, 2 and 4 hold "apple" in body; only doc 0 has "Apple" as its title. "banana cherry"
// matches nothing because it is one term, and field 7 is not in the schema.
TEST(TermQuery, FindsTheTermInItsField) {
  auto seg = OpenSegment::of_documents({record("apple banana", "Apple"), record("Banana cherry"),
                                        record("apple apple"), record("cherry"),
                                        record("apple pie", "pie")});
  struct Case {
    Field field;
    const char* term;
    std::vector<std::uint32_t> docs;
  };
  const Case CASES[] = {
      {BODY, "apple", {0, 2, 4}}, {BODY, "APPLE", {0, 2, 4}}, {BODY, "banana", {0, 1}},
      {TITLE, "apple", {0}},      {TITLE, "cherry", {}},      {BODY, "banana cherry", {}},
      {BODY, "absent", {}},       {7, "apple", {}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.term);
    const TermQuery q(c.field, c.term);
    EXPECT_EQ(docs_of(search(*seg, q)), c.docs);
    // For a term query the estimate is exact here: it equals the number of matching documents in
    // each case.
    auto estimate = q.count_estimate(seg->reader());
    ASSERT_OK(estimate);
    EXPECT_EQ(*estimate, c.docs.size());
  }
  // A term missing from the dictionary yields an EmptyScorer, which the dynamic_cast confirms.
  auto absent = TermQuery(BODY, "absent").scorer(seg->reader());
  ASSERT_OK(absent);
  EXPECT_NE(dynamic_cast<EmptyScorer*>(absent->get()), nullptr);
}

// The segment of `records` with its `.meta` replaced.
std::unique_ptr<OpenSegment> with_meta(const std::vector<std::string>& records,
                                       std::uint32_t num_docs,
                                       std::vector<std::pair<std::uint32_t, FieldStats>> stats) {
  // Builds normally and then overwrites `.meta`, so the statistics can disagree with the postings.
  auto bytes = OpenSegment::build(records);
  bytes.meta = testing::write_meta(SEGMENT_ID, num_docs, stats);
  return OpenSegment::of_bytes(bytes);
}

TEST(TermQuery, ScoresFromSegmentStatistics) {
  // N = 10, df = 1, tf 1, average length 1: the score is the idf, ln(9.5 / 1.5 + 1).
  std::vector<std::string> ten(10, record("y"));
  // Only doc 3 holds "x"; the other nine hold "y".
  ten[3] = record("x");
  auto seg = OpenSegment::of_documents(ten);
  auto hits = search(*seg, TermQuery(BODY, "x"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc, 3u);
  // The expected pattern is fixed bit for bit, so any reordering of the float arithmetic shows up
  // here.
  EXPECT_EQ(bits(hits[0].score), 0x3FFF07F4u);

  // df above N (a `.meta` that undercounts): a negative idf and negative scores, listed
  // in document order since they are equal.
  auto over = with_meta(std::vector<std::string>(11, record("x")), 10, {{BODY, {11, 11}}});
  // The limit of 3 keeps the three lowest ids among the equal scores.
  hits = search(*over, TermQuery(BODY, "x"), 3);
  ASSERT_EQ(hits.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].doc, i);
    EXPECT_EQ(bits(hits[i].score), 0xBD36130Au);
  }

  // No statistics for the field: the average length counts as 1.
  auto bare = with_meta({record("x x"), record("y")}, 2, {});
  hits = search(*bare, TermQuery(BODY, "x"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(bits(hits[0].score), 0x3F3E6DF3u);
}

TEST(TermQuery, GlobalStatistics) {
  GlobalStats::TermMap terms;
  // Global idf entries are keyed "field:term", and get_idf matches the bytes exactly, so it does
  // not lower-case.
  terms["body:x"] = {3.0f};
  const auto stats = std::make_shared<const GlobalStats>(std::move(terms), 2.0f);
  EXPECT_EQ(stats->get_idf("body", "x"), 3.0f);
  EXPECT_EQ(stats->get_idf("body", "X"), std::nullopt);  // exact bytes
  // A field holding the separator, with an empty term, does not reach the "body:x" entry either.
  EXPECT_EQ(stats->get_idf("body:", ""), std::nullopt);
  EXPECT_EQ(GlobalStats({}, 1.0f).get_idf("body", "x"), std::nullopt);

  auto seg = OpenSegment::of_documents({record("x"), record("y"), record("x x")});
  // The query lower-cases "X" to "x", which finds the global entry; the idf of 3 and the average
  // length of 2 replace the segment's own.
  auto hits = search(*seg, TermQuery(BODY, "X").with_global_stats("body", stats));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (Hit{2, std::bit_cast<float>(0x40840000u)}));  // idf 3, average 2, tf 2
  EXPECT_EQ(hits[1], (Hit{0, std::bit_cast<float>(0x40715F16u)}));  // tf 1
  // No entry under "title:x": the segment's idf, still the global average length.
  hits = search(*seg, TermQuery(BODY, "x").with_global_stats("title", stats));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1], (Hit{0, std::bit_cast<float>(0x3F1742B7u)}));
}

// A query that answers from a script, to watch the order in which clauses are asked.
class ScriptedQuery final : public Query {
 public:
  ScriptedQuery(std::vector<std::string>* log, std::string name, bool fails, std::uint32_t estimate)
      : log_(log), name_(std::move(name)), fails_(fails), estimate_(estimate) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&) const override {
    log_->push_back(name_);
    if (fails_) return std::unexpected(Error::query(name_));
    // On success it returns a scorer that matches nothing, so only the order and number of calls
    // matter.
    return std::make_unique<EmptyScorer>();
  }
  Result<std::uint32_t> count_estimate(const SegmentReader&) const override {
    log_->push_back(name_);
    if (fails_) return std::unexpected(Error::query(name_));
    return estimate_;
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  bool fails_;
  // The value count_estimate returns when it does not fail.
  std::uint32_t estimate_;
};

TEST(BooleanQuery, ClausesAreAskedInOrderUntilTheFirstError) {
  auto seg = OpenSegment::of_documents({record("a")});
  std::vector<std::string> log;
  auto q = [&](const char* name, bool fails, std::uint32_t n = 0) {
    return std::make_unique<ScriptedQuery>(&log, name, fails, n);
  };
  BooleanQuery ok;
  // Clauses are added out of order, yet they are asked must first (in the order added), then
  // should, then must-not.
  ok.must_not(q("n1", false)).should(q("s1", false)).must(q("m1", false)).must(q("m2", false));
  ASSERT_OK(ok.scorer(seg->reader()));
  EXPECT_EQ(log, (std::vector<std::string>{"m1", "m2", "s1", "n1"}));

  log.clear();
  BooleanQuery bad;
  bad.must(q("m1", false)).should(q("s1", true)).should(q("s2", false)).must_not(q("n1", false));
  auto hits = search_segment(seg->reader(), bad, 10);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().kind(), Error::Kind::Query);
  // The clause's error comes back unchanged; s2 and n1 are never asked.
  EXPECT_EQ(hits.error().message(), Error::query("s1").message());
  EXPECT_EQ(log, (std::vector<std::string>{"m1", "s1"}));

  log.clear();
  BooleanQuery estimates;
  // The estimate also stops at the first failing clause, so m3 is never asked.
  estimates.must(q("m1", false, 7)).must(q("m2", true)).must(q("m3", false, 1));
  EXPECT_FALSE(estimates.count_estimate(seg->reader()).has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"m1", "m2"}));
}

TEST(BooleanQuery, CountEstimate) {
  std::vector<std::string> docs;
  // Docs 0-2 are "a b", docs 3-6 are "a c" and doc 7 is "c": "a" is in 7 docs, "b" in 3 and "c" in
  // 5.
  for (int i = 0; i < 8; ++i)
    docs.push_back(record(std::string(i < 7 ? "a " : "") + (i < 3 ? "b" : "c")));
  auto seg = OpenSegment::of_documents(docs);
  auto estimate = [&](const BooleanQuery& q) {
    auto n = q.count_estimate(seg->reader());
    EXPECT_OK(n);
    // When the estimate fails the error is already recorded, and a value that no expectation
    // equals makes the comparison fail as well.
    return n ? *n : 0xDEADu;
  };
  // Two must clauses give 3, the count of the rarer term "b"; the should pair gives 7 + 3 = 10.
  EXPECT_EQ(estimate(BooleanQuery().must(TermQuery(BODY, "a")).must(TermQuery(BODY, "b"))), 3u);
  EXPECT_EQ(estimate(BooleanQuery().should(TermQuery(BODY, "a")).should(TermQuery(BODY, "b"))),
            10u);
  // Once a must clause is present the should and must-not clauses leave the estimate at 3.
  EXPECT_EQ(estimate(BooleanQuery()
                         .must(TermQuery(BODY, "b"))
                         .should(TermQuery(BODY, "a"))
                         .must_not(TermQuery(BODY, "c"))),
            3u);
  // Must-not clauses alone, or no clauses at all, match nothing and estimate 0.
  EXPECT_EQ(estimate(BooleanQuery().must_not(TermQuery(BODY, "a"))), 0u);
  EXPECT_EQ(estimate(BooleanQuery()), 0u);
}

TEST(SearchSegment, LookupErrorsEndTheSearch) {
  // Every list external, then `.post` cut short: the term's range ends past the file.
  testing::IndexWriterOptions opts;
  // An inline limit of 0 forces every list into `.post`, so cutting that file damages the lookup
  // of "b".
  opts.postings.max_inline = 0;
  auto bytes = OpenSegment::build({record("a b"), record("a")}, opts);
  bytes.postings.resize(bytes.postings.size() / 2);
  auto seg = OpenSegment::of_bytes(bytes);

  const TermQuery term(BODY, "b");
  auto hits = search_segment(seg->reader(), term, 10);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().kind(), Error::Kind::Corruption);
  EXPECT_EQ(hits.error().message(), Error::corruption("Posting offset out of bounds").message());
  EXPECT_FALSE(term.count_estimate(seg->reader()).has_value());
  // The must clause on a missing term could match nothing, yet the should clause's lookup error
  // still ends the search.
  auto boolean = search_segment(
      seg->reader(), BooleanQuery().must(TermQuery(BODY, "absent")).should(TermQuery(BODY, "b")),
      10);
  ASSERT_FALSE(boolean.has_value());
  EXPECT_EQ(boolean.error().kind(), Error::Kind::Corruption);
}

TEST(SearchSegment, Limits) {
  std::vector<std::string> docs;
  // Every third doc is "a a a b" (tf 3); the rest are "a b" (tf 1).
  for (int i = 0; i < 300; ++i)
    docs.push_back(record(std::string(i % 3 == 0 ? "a a " : "") + "a b"));
  auto seg = OpenSegment::of_documents(docs);
  const TermQuery a(BODY, "a");
  EXPECT_TRUE(search(*seg, a, 0).empty());
  // Limits far above the 300 matches, up to the largest uint64, still return every match in rank
  // order.
  for (std::uint64_t limit : {std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    auto all = search(*seg, a, limit);
    ASSERT_EQ(all.size(), 300u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), better_hit));
    EXPECT_EQ(all.front().doc, 0u);  // tf 3, the lowest doc first among equals
    EXPECT_EQ(all.back().doc, 299u);
  }
  auto top = search(*seg, a, 2);
  // The best two are the tf-3 docs with the lowest ids: 0 and 3.
  EXPECT_EQ(docs_of(top), (std::vector<std::uint32_t>{0, 3}));
}

// A segment of `num_docs` documents (each "z") whose dictionary holds `entries`, their
// lists in `post`, its documents numbered from `doc_offset`.
std::unique_ptr<OpenSegment> segment_of_entries(std::uint32_t num_docs,
                                                const std::vector<testing::TermEntry>& entries,
                                                testing::PostingsWriter& post,
                                                std::uint32_t doc_offset) {
  // Assembles the segment by hand instead of through the index writer: the dictionary from the
  // given entries, the lists from post, num_docs stored records, and BODY stats of num_docs docs
  // and num_docs tokens.
  testing::SegmentBytes bytes;
  bytes.terms = testing::write_sstable(entries).bytes;
  bytes.postings = post.take();
  bytes.store = testing::write_store(std::vector<std::string>(num_docs, record("z")));
  bytes.meta = testing::write_meta(
      SEGMENT_ID, num_docs,
      std::vector<std::pair<std::uint32_t, FieldStats>>{{BODY, {num_docs, num_docs}}});
  return OpenSegment::of_bytes(bytes, doc_offset);
}

// A segment whose `.terms` points at the given serialised lists, stored as they are. The
// terms must come in ascending order.
std::unique_ptr<OpenSegment> raw_segment(
    std::uint32_t num_docs,
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& lists) {
  testing::PostingsWriter post;
  std::vector<testing::TermEntry> entries;
  for (const auto& [term, list] : lists) {
    // add_external keeps the bytes exactly as given and returns the dictionary info that points at
    // them.
    entries.push_back({testing::term_key(BODY, term), post.add_external(list)});
  }
  return segment_of_entries(num_docs, entries, post, 0);
}

// Serialised lists whose blocks' documents decrease (from one block to the next and inside
// a block), with skip entries that claim ascending ranges.
std::vector<std::uint8_t> descending_blocks() {
  testing::ByteBuilder data, out;
  const std::uint32_t starts[] = {500, 300, 100};
  out.u32_le(300).u32_le(3);
  for (std::uint32_t b = 0; b < 3; ++b) {
    // The skip entry for block b claims ids from b*1000 to b*1000+999, and records where the block
    // starts in data.
    out.u32_le(b * 1000).u32_le(b * 1000 + 999).u32_le(static_cast<std::uint32_t>(data.size()));
    // Each block begins with 100 and its start document, so the block starts step down from 500 to
    // 300 to 100.
    data.vint(100).vint(starts[b]).vint(1);
    // Deltas are 2, except every tenth, which makes the ids fall inside the block; frequencies
    // cycle from 1 to 4.
    for (int i = 1; i < 100; ++i) data.vint(i % 10 == 0 ? 0xFFFFFFF0u : 2).vint(1 + i % 4);
  }
  // The block data follows the header and skip table, with its length written in front.
  out.u32_le(static_cast<std::uint32_t>(data.size())).raw(data.bytes());
  return out.take();
}

TEST(SearchSegment, DamagedPostingListsEnd) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sound;
  // A sound list on every third doc from 0 to 1998, so "good" overlaps "bad" at some docs.
  for (std::uint32_t d = 0; d < 2000; d += 3) sound.emplace_back(d, 1);
  auto seg = raw_segment(
      2000, {{"bad", descending_blocks()}, {"good", testing::serialize_postings(sound)}});
  const TermQuery bad(BODY, "bad"), good(BODY, "good");
  struct Case {
    const char* name;
    BooleanQuery query;
  };
  Case cases[] = {
      {"must", BooleanQuery().must(bad)},
      {"must and must", BooleanQuery().must(good).must(bad)},
      {"must-not", BooleanQuery().must(good).must_not(bad)},
      {"should and must-not", BooleanQuery().should(bad).should(good).must_not(bad)},
  };
  // After sorting, adjacent_find finding no equal pair means no doc is reported twice.
  auto ascending_docs = [](const std::vector<Hit>& hits) {
    std::vector<std::uint32_t> d;
    for (const Hit& h : hits) d.push_back(h.doc);
    std::sort(d.begin(), d.end());
    return std::adjacent_find(d.begin(), d.end()) == d.end();
  };
  auto alone = search(*seg, bad, 10000);
  // Three blocks of 100 postings each hold at most 300 docs.
  EXPECT_LE(alone.size(), 300u);
  EXPECT_TRUE(ascending_docs(alone));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = search(*seg, c.query, 10000);  // returning at all is the point
    EXPECT_TRUE(ascending_docs(hits));
  }
}

// A segment of `num_docs` documents whose terms have the given postings, inline in the
// dictionary where they fit (`inline_lists`) or else in `.post`. Terms in ascending order.
std::unique_ptr<OpenSegment> segment_of_postings(
    std::uint32_t num_docs,
    const std::vector<std::pair<std::string, std::vector<testing::Posting>>>& lists,
    bool inline_lists, std::uint32_t doc_offset) {
  // The inline limit is 8 when inline_lists is set, else 0; the check below confirms each list
  // landed where asked.
  testing::PostingsWriter post({.max_inline = inline_lists ? 8u : 0u});
  std::vector<testing::TermEntry> entries;
  for (const auto& [term, postings] : lists) {
    entries.push_back({testing::term_key(BODY, term), post.add(postings)});
    EXPECT_EQ(entries.back().info.is_inline(), inline_lists && postings.size() <= 8) << term;
  }
  return segment_of_entries(num_docs, entries, post, doc_offset);
}

// A posting at or past its segment's document count is no hit: in two segments of 10
// documents, the first segment's "t" names local id 15, which would be the second segment's
// document 5 (without "t"). Each list ends before such a doc, inline or external, in one
// segment or in two; a list ending at the last document is whole.
TEST(SearchSegment, NoHitOutsideItsSegment) {
  // Two hundred postings on even docs up to 398; in a 10-doc segment only docs 0 to 8 lie inside.
  std::vector<testing::Posting> long_u;  // two blocks, past the count from doc 10 on
  for (std::uint32_t d = 0; d < 400; d += 2) long_u.emplace_back(d, 1);
  const TermQuery t(BODY, "t"), u(BODY, "u"), v(BODY, "v");
  struct Case {
    const char* name;
    BooleanQuery query;
    std::vector<std::uint32_t> one;  // docs of the first segment alone
    std::vector<std::uint32_t> two;  // index-wide docs of both segments
  };
  // In the second segment, opened at offset 10, "t" at local 2 becomes 12 and "u" at 0 and 2
  // becomes 10 and 12. "v" occurs only in the first segment, so "v" minus "t" is {0, 9}, and "u"
  // with "v" share only 0.
  const Case cases[] = {
      {"term", BooleanQuery().must(t), {3}, {3, 12}},
      {"should", BooleanQuery().should(t).should(v), {0, 3, 9}, {0, 3, 9, 12}},
      {"must and must", BooleanQuery().must(t).must(v), {}, {}},
      {"must-not", BooleanQuery().must(v).must_not(t), {0, 9}, {0, 9}},
      {"many blocks", BooleanQuery().should(u), {0, 2, 4, 6, 8}, {0, 2, 4, 6, 8, 10, 12}},
      {"many blocks and must", BooleanQuery().must(u).must(v), {0}, {0}},
  };
  for (const bool inline_lists : {true, false}) {
    SCOPED_TRACE(inline_lists ? "inline" : "external");
    auto first = segment_of_postings(
        10, {{"t", {{3, 1}, {15, 1}}}, {"u", long_u}, {"v", {{0, 1}, {9, 2}}}}, inline_lists, 0);
    auto second =
        segment_of_postings(10, {{"t", {{2, 1}}}, {"u", {{0, 1}, {2, 1}}}}, inline_lists, 10);
    const std::vector<std::shared_ptr<const SegmentReader>> both = {first->shared(),
                                                                    second->shared()};
    // A bare term query must also stop before local id 15, not only the boolean forms.
    EXPECT_EQ(docs_of(search(*first, TermQuery(BODY, "t"))), (std::vector<std::uint32_t>{3}));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(docs_of(search(*first, c.query)), c.one);
      auto hits = search_segments(both, c.query, 100);
      ASSERT_OK(hits);
      EXPECT_EQ(docs_of(*hits), c.two);
    }
  }
}

// Random segments and random queries against a brute-force evaluation: postings counted
// from the documents themselves, BM25 per clause, boolean meaning per document, every hit
// sorted best first and cut to the limit.
struct Model {
  std::uint32_t num_docs = 0;
  // Term frequency for each (field, lower-case term) and each doc, counted from the generated
  // text.
  std::map<std::pair<Field, std::string>, std::map<std::uint32_t, std::uint32_t>> postings;
  std::map<Field, FieldStats> stats;

  // The clause's score at `doc`, or nothing when the clause does not contain it.
  std::optional<float> score(Field field, const std::string& term, std::uint32_t doc) const {
    auto it = postings.find({field, term});
    if (it == postings.end()) return std::nullopt;
    auto p = it->second.find(doc);
    if (p == it->second.end()) return std::nullopt;
    auto st = stats.find(field);
    // Uses the library's idf, average length and weight, so the model checks which postings,
    // statistics and combinations the query uses, not the BM25 formula.
    const Bm25Weight w(bm25_idf(num_docs, static_cast<std::uint32_t>(it->second.size())),
                       average_field_length(st == stats.end() ? nullptr : &st->second));
    return w.score(p->second);
  }
};

struct Clause {
  Field field;
  std::string term;  // lower case; the query gets a case variant
};

// With no must or should clause the result is empty. A doc needs every must clause, or when there
// are none at least one should clause, and no must-not clause; its score sums the matching
// clauses.
std::vector<Hit> brute_force(const Model& m, const std::vector<Clause>& must,
                             const std::vector<Clause>& should, const std::vector<Clause>& must_not,
                             std::uint64_t limit) {
  std::vector<Hit> hits;
  if (!must.empty() || !should.empty()) {
    for (std::uint32_t doc = 0; doc < m.num_docs; ++doc) {
      float total = 0.0f;
      bool ok = true, any_should = false;
      for (const auto& c : must) {
        auto s = m.score(c.field, c.term, doc);
        ok = ok && s.has_value();
        // Scores are summed in clause order, must before should, and the test compares them
        // exactly.
        if (s) total += *s;
      }
      for (const auto& c : should) {
        if (auto s = m.score(c.field, c.term, doc)) {
          total += *s;
          any_should = true;
        }
      }
      if (must.empty()) ok = any_should;
      for (const auto& c : must_not) ok = ok && !m.score(c.field, c.term, doc);
      if (ok) hits.push_back({doc, total});
    }
  }
  // Best first, equal scores by ascending document (no NaN arises here).
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    // For scores that are not NaN this matches better_hit: higher score first, then lower doc.
    return a.score != b.score ? a.score > b.score : a.doc < b.doc;
  });
  // The limit is compared before the cast, so the cast only happens when the limit is below the
  // hit count.
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

TEST(SearchSegment, RandomQueriesMatchBruteForce) {
  const std::vector<std::string> VOCAB = {"alpha", "beta",  "gamma", "delta",
                                          "omega", "kappa", "sigma", "rho"};
  std::mt19937 rng(424242);
  auto word = [&] {
    // Skewed: "alpha" in most documents, "rho" in few.
    std::geometric_distribution<std::size_t> g(0.35);
    // A geometric draw with p 0.35 is clamped to the last word, so every draw lands in VOCAB.
    return VOCAB[std::min(g(rng), VOCAB.size() - 1)];
  };
  auto cased = [&](std::string w) {
    // Capitalises the first letter one time in three; the words are ASCII lower case, so the
    // subtraction gives the capital.
    if (rng() % 3 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Model m;
    // From 1 to 700 documents, so no round is empty.
    m.num_docs = 1 + rng() % 700;
    std::vector<std::string> records;
    for (std::uint32_t doc = 0; doc < m.num_docs; ++doc) {
      std::string text[2];
      // One document in four also gets a title.
      const int fields = rng() % 4 == 0 ? 2 : 1;
      for (int f = 0; f < fields; ++f) {
        const int words = 1 + rng() % (f == 0 ? 8 : 3);
        for (int i = 0; i < words; ++i) {
          const std::string w = word();
          if (i > 0) text[f] += ' ';
          text[f] += cased(w);
          // The model keys by the lower-case word while the record holds the cased text, so a pass
          // depends on the writer lowering terms.
          ++m.postings[{static_cast<Field>(f), w}][doc];
        }
        m.stats[f].total_tokens += words;
        m.stats[f].docs_with_field += 1;
      }
      records.push_back(fields == 2 ? record(text[0], text[1]) : record(text[0]));
    }
    testing::IndexWriterOptions opts;
    // Rounds alternate between inline and external lists, with 1 to 6 dictionary entries per
    // block.
    opts.postings.max_inline = round % 2 ? 0 : 8;
    opts.terms.entries_per_block = 1 + rng() % 6;
    auto seg = OpenSegment::of_documents(records, opts);

    for (int q = 0; q < 80; ++q) {
      SCOPED_TRACE(q);
      auto clauses = [&](int most) {
        // From 0 to `most` clauses, each in TITLE one time in five and on "absent" one time in
        // ten.
        std::vector<Clause> out(rng() % (most + 1));
        for (auto& c : out)
          c = {static_cast<Field>(rng() % 5 == 0 ? TITLE : BODY),
               rng() % 10 == 0 ? "absent" : word()};
        return out;
      };
      const std::uint64_t LIMITS[] = {0, 1, 3, 10, 100, std::numeric_limits<std::uint64_t>::max()};
      const std::uint64_t limit = LIMITS[rng() % std::size(LIMITS)];
      // Every fourth query is a lone term query, which the model treats as a single should clause.
      if (q % 4 == 0) {
        const Clause c{static_cast<Field>(rng() % 5 == 0 ? TITLE : BODY), word()};
        const auto expected = brute_force(m, {}, {c}, {}, limit);
        // Equality covers order, ids and exact scores.
        EXPECT_EQ(search(*seg, TermQuery(c.field, cased(c.term)), limit), expected);
        continue;
      }
      const auto must = clauses(3), should = clauses(3), must_not = clauses(2);
      BooleanQuery query;
      for (const auto& c : must) query.must(std::make_unique<TermQuery>(c.field, cased(c.term)));
      for (const auto& c : should)
        query.should(std::make_unique<TermQuery>(c.field, cased(c.term)));
      for (const auto& c : must_not) {
        query.must_not(std::make_unique<TermQuery>(c.field, cased(c.term)));
      }
      // Boolean queries get the same exact comparison, including the empty and all-must-not forms.
      EXPECT_EQ(search(*seg, query, limit), brute_force(m, must, should, must_not, limit));
    }
  }
}

}  // namespace
}  // namespace kavori

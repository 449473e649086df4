#include <gtest/gtest.h>

#include "index/mod.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "directories/file_access.h"
#include "directories/file_access_hooks.h"
#include "query/collector.h"
#include "query/term.h"
#include "support/index_writer.h"
#include "support/store_files.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::SegmentSpec;
using testing::TempDir;

testing::IndexWriterOptions no_segment_list() {
  testing::IndexWriterOptions o;
  o.write_segments_json = false;
  return o;
}

testing::IndexWriterOptions segment_list(std::string text) {
  testing::IndexWriterOptions o;
  o.segments_json = std::move(text);
  return o;
}

// What a missing segment or schema file reads as.
const std::string MISSING = "IO error: " + testing::missing_file_text();

const char* SCHEMA = R"({"fields":[
  {"name":"title","field_type":"text","indexed":true,"stored":true},
  {"name":"n","field_type":"u64","indexed":false,"stored":true}],
  "name_to_field":{"title":0,"n":1}})";

// Documents whose "n" value is their ordinal within `base`.
SegmentSpec segment(SegmentId id, int num_docs, int base = 0) {
  SegmentSpec s;
  s.id = id;
  for (int i = 0; i < num_docs; ++i) {
    s.documents.push_back(R"({"field_values":[[0,{"text":"doc number )" + std::to_string(i) +
                          R"("}],[1,{"u64":)" + std::to_string(base + i) + "}]]}");
  }
  return s;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::uint64_t n_of(const Document& doc) {
  for (const auto& [field, value] : doc.field_values) {
    if (field == 1) return std::get<std::uint64_t>(value.value);
  }
  return ~0ULL;
}

// Entries of a /proc/self directory: the process's open descriptors ("fd") or threads
// ("task"); 0 where there is no such directory (callers skip there).
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Whether every file in `dir` can be replaced by a rename, which Windows refuses while any
// handle holds the file; elsewhere (an open descriptor does not stop it) always true.
bool files_replaceable(const std::filesystem::path& dir) {
#ifdef _WIN32
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const auto copy = entry.path().string() + ".copy";
    std::filesystem::copy_file(entry.path(), copy);
    std::error_code ec;
    std::filesystem::rename(copy, entry.path(), ec);
    if (ec) {
      ADD_FAILURE() << entry.path().filename().string() << " is still held: " << ec.message();
      std::filesystem::remove(copy, ec);
      return false;
    }
  }
#else
  (void)dir;
#endif
  return true;
}

TEST(Index, NoSegmentList) {
  TempDir dir;
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {}, no_segment_list()));
  auto index = Index::open(dir.str());
  ASSERT_OK(index);
  EXPECT_EQ((*index)->num_segments(), 0u);
  auto doc = (*index)->doc(0);
  ASSERT_OK(doc);
  EXPECT_FALSE(doc->has_value());

  write_text(dir.path() / "segments.json", " [ ] ");
  ASSERT_OK((*index)->reload());
  EXPECT_EQ((*index)->num_segments(), 0u);
}

TEST(Index, SegmentIdForms) {
  TempDir dir;
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {segment(0xabc, 2)}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "seg_00000000000000000000000000000abc.meta"));
  for (const char* id : {"abc", "ABC", "+abc", "0000000000000000000000000000000abc"}) {
    SCOPED_TRACE(id);
    write_text(dir.path() / "segments.json", std::string("[\"") + id + "\"]");
    auto index = Index::open(dir.str());
    ASSERT_OK(index);
    EXPECT_EQ((*index)->num_docs(), 2u);
  }
  const std::string too_long = "1" + std::string(32, '0');
  for (std::string id : {std::string(""), std::string("+"), std::string("-abc"),
                         std::string("0xabc"), std::string("abg"), too_long}) {
    SCOPED_TRACE(id);
    write_text(dir.path() / "segments.json", "[\"" + id + "\"]");
    auto index = Index::open(dir.str());
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().message(), "Index corruption: Invalid segment ID: " + id);
  }
  EXPECT_EQ(parse_segment_id("ffffffffffffffffffffffffffffffff"), ~SegmentId{0});
  EXPECT_EQ(parse_segment_id("000ffffffffffffffffffffffffffffffff"), ~SegmentId{0});
}

TEST(Index, SegmentListMustBeStringsBeforeAnySegmentIsRead) {
  TempDir dir;
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {}, no_segment_list()));
  // "abc" has no files: a segment read would fail with an I/O error instead.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"5",
       "Serialization error: invalid type: integer `5`, expected a sequence at line 1 column 1"},
      {"{}", "Serialization error: invalid type: map, expected a sequence at line 1 column 0"},
      {"[\"abc\", 1]",
       "Serialization error: invalid type: integer `1`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(dir.path() / "segments.json", c.text);
    auto index = Index::open(dir.str());
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().kind(), Error::Kind::Serialization);
    EXPECT_EQ(index.error().message(), c.message);
  }
}

TEST(Index, DocumentIdsWalkTheSegments) {
  TempDir dir;
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA,
                                   {segment(1, 3, 0), segment(2, 0), segment(3, 5, 100)}));
  auto opened = Index::open(dir.str());
  ASSERT_OK(opened);
  const auto& index = *opened;
  EXPECT_EQ(index->num_docs(), 8u);
  auto segments = index->segment_readers();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0]->doc_offset(), 0u);
  EXPECT_EQ(segments[1]->doc_offset(), 3u);
  EXPECT_EQ(segments[2]->doc_offset(), 3u);
  const std::uint64_t expected[] = {0, 1, 2, 100, 101, 102, 103, 104};
  for (std::uint32_t id = 0; id < 8; ++id) {
    auto doc = index->doc(id);
    ASSERT_OK(doc);
    ASSERT_TRUE(doc->has_value()) << id;
    EXPECT_EQ(n_of(**doc), expected[id]) << id;
  }
  for (std::uint32_t id : {8u, 9u, 0xFFFFFFFFu}) {
    auto doc = index->doc(id);
    ASSERT_OK(doc);
    EXPECT_FALSE(doc->has_value()) << id;
  }
}

TEST(Index, SegmentListedTwiceIsOpenedTwice) {
  TempDir dir;
  ASSERT_TRUE(
      testing::write_index(dir.str(), SCHEMA, {segment(7, 4)}, segment_list(R"(["7", "07"])")));
  auto index = Index::open(dir.str());
  ASSERT_OK(index);
  EXPECT_EQ((*index)->num_docs(), 8u);
  auto segments = (*index)->segment_readers();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_NE(segments[0].get(), segments[1].get());
  EXPECT_EQ(segments[1]->doc_offset(), 4u);
  auto doc = (*index)->doc(5);
  ASSERT_OK(doc);
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(n_of(**doc), 1u);
}

TEST(Index, ReloadAddsSegmentsWhileSnapshotsKeepTheirs) {
  TempDir dir;
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {segment(1, 3)}));
  auto opened = Index::open(dir.str());
  ASSERT_OK(opened);
  const auto& index = *opened;
  const auto snapshot = index->segment_readers();

  ASSERT_TRUE(testing::write_segment(dir.str(), SCHEMA, segment(2, 2, 50)));
  write_text(dir.path() / "segments.json", R"(["1","2"])");
  ASSERT_OK(index->reload());
  EXPECT_EQ(index->num_segments(), 2u);
  EXPECT_EQ(index->num_docs(), 5u);
  const auto fresh = index->segment_readers();
  EXPECT_EQ(fresh[1]->doc_offset(), 3u);
  EXPECT_NE(fresh[0].get(), snapshot[0].get());  // reopened, with empty caches
  auto doc = index->doc(4);
  ASSERT_OK(doc);
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(n_of(**doc), 51u);

  // The old snapshot still reads its segment.
  ASSERT_EQ(snapshot.size(), 1u);
  auto old = snapshot[0]->doc(2);
  ASSERT_OK(old);
  ASSERT_TRUE(old->has_value());
  EXPECT_EQ(n_of(**old), 2u);
}

TEST(Index, FailedReloadKeepsTheList) {
  TempDir dir;
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {segment(1, 3), segment(2, 1)}));
  auto opened = Index::open(dir.str());
  ASSERT_OK(opened);
  const auto& index = *opened;
  // A listed segment whose files are not there. (Not a deleted file of an open segment: on
  // Windows its name stays while the index holds it, and the reload may open it again.)
  write_text(dir.path() / "segments.json", R"(["1","2","3"])");
  auto reloaded = index->reload();
  ASSERT_FALSE(reloaded.has_value());
  EXPECT_EQ(reloaded.error().message(), MISSING);
  EXPECT_EQ(index->num_segments(), 2u);
  EXPECT_EQ(index->num_docs(), 4u);
  auto doc = index->doc(1);
  ASSERT_OK(doc);
  EXPECT_TRUE(doc->has_value());
}

TEST(Index, SchemaFailures) {
  TempDir dir;
  auto missing = Index::open((dir.path() / "nowhere").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "IO error: " + testing::missing_directory_text());

  write_text(dir.path() / "schema.json", "");
  auto empty = Index::open(dir.str());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(),
            "Serialization error: EOF while parsing a value at line 1 column 0");

  // A changed schema is not seen by a reload.
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {segment(1, 1)}));
  auto index = Index::open(dir.str());
  ASSERT_OK(index);
  write_text(dir.path() / "schema.json", "not json");
  ASSERT_OK((*index)->reload());
  EXPECT_EQ((*index)->schema()->fields.size(), 2u);
}

// Each damaged segment file ends the open with its error; none leaves a thread or a file
// descriptor behind.
TEST(Index, SegmentOpenFailures) {
  TempDir dir;
  const std::string prefix = "seg_00000000000000000000000000000003";
  const struct {
    const char* name;
    const char* ext;
    std::size_t keep;  // bytes kept of the file; SIZE_MAX removes it
    std::string message;
  } cases[] = {
      {"meta missing", ".meta", SIZE_MAX, MISSING},
      {"meta short", ".meta", 19, "IO error: failed to fill whole buffer"},
      {"terms missing", ".terms", SIZE_MAX, MISSING},
      {"terms 36 bytes", ".terms", 36, "IO error: SSTable too small"},
      {"post missing", ".post", SIZE_MAX, MISSING},
      {"store missing", ".store", SIZE_MAX, MISSING},
      {"store 31 bytes", ".store", 31, "IO error: Store too small"},
  };
#ifdef __linux__
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t threads = count_entries("/proc/self/task");
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        testing::write_index(dir.str(), SCHEMA, {segment(1, 2), segment(2, 1), segment(3, 4)}));
    const auto path = dir.path() / (prefix + c.ext);
    if (c.keep == SIZE_MAX) {
      std::filesystem::remove(path);
    } else {
      std::filesystem::resize_file(path, c.keep);
    }
    auto index = Index::open(dir.str());
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().message(), c.message);
    EXPECT_TRUE(files_replaceable(dir.path()));  // no handle outlives the failed open
  }
#ifdef __linux__
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
#endif

  // Flipped magic numbers.
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {segment(3, 4)}));
  {
    std::fstream f(dir.path() / (prefix + ".terms"),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('\x00');
  }
  auto bad = Index::open(dir.str());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "IO error: Invalid SSTable magic: 0x00544233");
}

// A writer may delete a segment file while an index has it open (on Windows the handles share
// deletion), and once the index is gone nothing of it holds a file.
TEST(Index, FilesStayFreeForAWriter) {
  TempDir dir;
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {segment(1, 3), segment(2, 2)}));
  {
    auto index = Index::open(dir.str());
    ASSERT_OK(index);
    auto doc = (*index)->doc(4);
    ASSERT_OK(doc);
    std::error_code ec;
    EXPECT_TRUE(
        std::filesystem::remove(dir.path() / "seg_00000000000000000000000000000001.terms", ec))
        << ec.message();
  }
  EXPECT_TRUE(files_replaceable(dir.path()));
  std::error_code ec;
  std::filesystem::remove_all(dir.path(), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Index, ThreadPoolLivesWithTheIndex) {
#ifndef __linux__
  GTEST_SKIP() << "counts the process's threads in /proc/self/task, which only Linux has";
#else
  TempDir dir;
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {segment(1, 1)}));
  const std::size_t before = count_entries("/proc/self/task");
  {
    auto index = Index::open(dir.str());
    ASSERT_OK(index);
    EXPECT_EQ(count_entries("/proc/self/task"), before + (*index)->config().num_threads);
  }
  EXPECT_EQ(count_entries("/proc/self/task"), before);
#endif
}

}  // namespace
}  // namespace kavori

namespace kavori {
namespace {

std::vector<std::string>* g_ops = nullptr;

void record_op(const char* op, const std::string& path, std::uint64_t start, std::uint64_t end) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string_view kind = op;
  std::string line(kind);
  line += ' ';
  line += name;
  if (kind == "read_range" || kind == "read_at") {
    line += ' ';
    line += std::to_string(start);
    line += "..";
    line += std::to_string(end);
  }
  g_ops->push_back(line);
}

// The files of one segment are touched strictly in this order.
TEST(SegmentReader, FileOperationOrder) {
  TempDir dir;
  testing::IndexWriterOptions options;
  options.terms.bloom = true;
  options.terms.dictionary = testing::BlockDictionary::Trained;
  options.store.dictionary = std::vector<std::uint8_t>(64, 'x');  // raw content dictionary
  SegmentSpec spec = segment(0xabc, 40);
  ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {spec}, options));
  auto bytes = testing::build_segment(SCHEMA, spec, options);
  ASSERT_TRUE(bytes.has_value());
  const std::uint64_t terms = bytes->terms.size();
  const std::uint64_t store = bytes->store.size();

  std::vector<std::string> ops;
  g_ops = &ops;
  file_access::set_observer(&record_op);
  auto index = Index::open(dir.str());
  file_access::set_observer(nullptr);
  g_ops = nullptr;
  ASSERT_OK(index);

  const std::string seg = "seg_00000000000000000000000000000abc";
  ASSERT_GE(ops.size(), 12u);
  EXPECT_EQ(ops[0], "read_whole schema.json");
  EXPECT_EQ(ops[1], "exists segments.json");
  EXPECT_EQ(ops[2], "read_whole segments.json");
  EXPECT_EQ(ops[3], "read_whole " + seg + ".meta");
  // A lazily opened file is opened (and held) where the size alone used to be read.
  EXPECT_EQ(ops[4], "open " + seg + ".terms");
  EXPECT_EQ(ops[5], "read_at " + seg + ".terms " + std::to_string(terms - 37) + ".." +
                        std::to_string(terms));
  // Then the index region, the Bloom filter (header, whole) and the dictionary (length, bytes).
  std::size_t i = 6;
  int terms_reads = 0;
  while (i < ops.size() && ops[i].starts_with("read_at " + seg + ".terms")) ++i, ++terms_reads;
  EXPECT_EQ(terms_reads, 5);
  ASSERT_LT(i + 2, ops.size());
  EXPECT_EQ(ops[i], "open " + seg + ".post");
  EXPECT_EQ(ops[i + 1], "open " + seg + ".store");
  EXPECT_EQ(ops[i + 2], "read_at " + seg + ".store " + std::to_string(store - 32) + ".." +
                            std::to_string(store));
  for (std::size_t j = i + 3; j < ops.size(); ++j) {
    EXPECT_TRUE(ops[j].starts_with("read_at " + seg + ".store")) << ops[j];
  }
  // No .vectors look-up: the schema has no dense-vector field.
  for (const auto& op : ops) EXPECT_EQ(op.find(".vectors"), std::string::npos) << op;
}

}  // namespace
}  // namespace kavori

// ---------------------------------------------------------------------------------------
// Held segment files: a segment's files are opened once, when the segment opens, and held
// until its last reader goes.

namespace kavori {
namespace {

// Under wine a program sees the host's /proc (drive Z: is the root), whose descriptors are
// wine's own, not those of the Windows handles it opens.
bool have_proc_fd() {
#ifdef _WIN32
  return false;
#else
  return std::filesystem::exists("/proc/self/fd");
#endif
}

std::vector<std::string> segment_file_names(SegmentId id) {
  const SegmentFiles files = SegmentFiles::make(id);
  return {files.meta_path, files.terms_path, files.postings_path, files.store_path};
}

// What a snapshot answers: the hits of "doc" (external postings in every segment) and of
// "number" per segment, and the "n" value of every document.
struct Answers {
  std::vector<std::vector<Hit>> hits;
  std::vector<std::uint64_t> ns;
  friend bool operator==(const Answers&, const Answers&) = default;
};

Answers answers_of(const Index& index) {
  Answers a;
  for (const auto& reader : index.segment_readers()) {
    for (const char* term : {"doc", "number"}) {
      auto hits = search_segment(*reader, TermQuery(0, term), 100);
      EXPECT_OK(hits);
      a.hits.push_back(hits ? *hits : std::vector<Hit>{});
    }
  }
  for (std::uint32_t id = 0; id < index.num_docs(); ++id) {
    auto doc = index.doc(id);
    EXPECT_OK(doc);
    a.ns.push_back(doc && doc->has_value() ? n_of(**doc) : ~0ULL);
  }
  return a;
}

// Searches and document fetches of an index that was opened before its segment files were
// deleted, or replaced by other content, answer from the files it opened, with cold caches,
// until a reload; the reload then sees what the directory holds. On Windows the names of
// deleted held files stay until the index lets go of them, so no new file can take them
// (README): there only deletion is tried, and the reload may still open the old files.
TEST(HeldFiles, SnapshotsStayWholeAfterFilesAreDeletedOrReplaced) {
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  for (const bool replace : {false, true}) {
    if (replace && windows) continue;
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    TempDir dir;
    testing::IndexWriterOptions options;
    options.store.docs_per_block = 4;
    const std::vector<SegmentSpec> specs = {segment(1, 40, 0), segment(2, 30, 100)};
    ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, specs, options));
    Answers expected;
    {
      auto reference = Index::open(dir.str());
      ASSERT_OK(reference);
      expected = answers_of(**reference);
    }
    ASSERT_EQ(expected.ns.size(), 70u);
    auto index = Index::open(dir.str());  // nothing of it is read before the change
    ASSERT_OK(index);

    for (SegmentId id : {1, 2}) {
      for (const auto& name : segment_file_names(id)) std::filesystem::remove(dir.path() / name);
    }
    if (replace) {
      // Other documents under the same segment ids, written as new files.
      ASSERT_TRUE(testing::write_index(dir.str(), SCHEMA, {segment(1, 5, 500), segment(2, 9, 600)},
                                       options));
    }
    EXPECT_EQ(answers_of(**index), expected);
    EXPECT_EQ(answers_of(**index), expected);  // and again, from the caches

    auto reloaded = (*index)->reload();
    if (!replace) {
      if (!windows) {
        ASSERT_FALSE(reloaded.has_value());
      }
      EXPECT_EQ(answers_of(**index), expected);
      continue;
    }
    ASSERT_OK(reloaded);
    EXPECT_EQ((*index)->num_docs(), 14u);
    const Answers fresh = answers_of(**index);
    EXPECT_EQ(fresh.ns.front(), 500u);
    EXPECT_EQ(fresh.ns.back(), 608u);
  }
}

// At most three descriptors per open segment (.terms, .post, .store); an old snapshot keeps
// its own until it is released; none is left once the index is dropped.
TEST(HeldFiles, DescriptorsPerSegmentAndTheirRelease) {
  if (!have_proc_fd()) GTEST_SKIP() << "no /proc/self/fd to count descriptors in";
  TempDir dir;
  ASSERT_TRUE(
      testing::write_index(dir.str(), SCHEMA, {segment(1, 20), segment(2, 20), segment(3, 20)}));
  const std::size_t before = count_entries("/proc/self/fd");
  {
    auto index = Index::open(dir.str());
    ASSERT_OK(index);
    EXPECT_LE(count_entries("/proc/self/fd"), before + 3 * 3);
    (void)answers_of(**index);  // reads open nothing more
    EXPECT_LE(count_entries("/proc/self/fd"), before + 3 * 3);

    SegmentList snapshot = (*index)->segment_readers();
    write_text(dir.path() / "segments.json", R"(["1", "2"])");
    ASSERT_OK((*index)->reload());
    EXPECT_LE(count_entries("/proc/self/fd"), before + 3 * 3 + 2 * 3);
    snapshot.clear();
    EXPECT_LE(count_entries("/proc/self/fd"), before + 2 * 3);
    EXPECT_GT(count_entries("/proc/self/fd"), before);
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), before);
}

#ifndef _WIN32
// Runs `body` in a child process and expects it to exit with 0; `body` returns the exit code.
void in_child(int (*body)(const std::string&), const std::string& dir) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(body(dir));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
}

// With few descriptors to spare, segments past what may be held read by opening their file
// for each read, and every answer stays the same.
int few_descriptors(const std::string& dir) {
  Answers expected;
  {
    auto reference = Index::open(dir);
    if (!reference) return 1;
    expected = answers_of(**reference);
  }
  const std::size_t open_now = count_entries("/proc/self/fd");
  // Held handles may take half the limit: fewer than the 12 files of the 4 segments. A few
  // descriptors stay free for one-off reads (and for the sanitizers' own checks).
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  limit.rlim_cur = open_now + 10;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  auto index = Index::open(dir);
  if (!index) return 4;
  if (answers_of(**index) != expected) return 5;
  const std::size_t held = count_entries("/proc/self/fd") - open_now;
  if (held > limit.rlim_cur / 2 || held >= 12) return 6;
  return ::testing::Test::HasFailure() ? 7 : 0;
}

// With no descriptor left at all, a file is opened lazily without a handle (its size read by
// path); its reads then fail as any open would, and succeed once a descriptor is free again.
int no_descriptor_left(const std::string& dir) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' checks of memory need descriptors of their own: with none left they
  // report errors that are not there.
  (void)dir;
  return 0;
#else
  const std::string name = SegmentFiles::make(1).store_path;
  std::vector<int> spare;
  for (int fd; (fd = ::dup(0)) >= 0;) spare.push_back(fd);
  if (errno != EMFILE || spare.empty()) return 10;
  FsDirectory directory(dir);
  auto handle = directory.open_lazy(name);
  if (!handle || handle->opener()->holds_handle()) return 11;
  auto refused = handle->read_bytes_range(0, 4);
  if (refused || !file_access::is_handle_exhaustion(refused.error())) return 12;
  ::close(spare.back());
  auto read = handle->read_bytes_range(0, 4);
  if (!read || read->size() != 4) return 13;
  return 0;
#endif
}

TEST(HeldFiles, DescriptorExhaustionFallsBackToOneOpenPerRead) {
  if (!have_proc_fd()) GTEST_SKIP() << "no /proc/self/fd to count descriptors in";
  TempDir dir;
  ASSERT_TRUE(testing::write_index(
      dir.str(), SCHEMA, {segment(1, 20), segment(2, 20), segment(3, 20), segment(4, 20)}));
  in_child(&few_descriptors, dir.str());
  in_child(&no_descriptor_left, dir.str());
}

// How many of the files of the index's current segments are held.
std::size_t held_files(const Index& index) {
  std::size_t held = 0;
  for (const auto& reader : index.segment_readers()) {
    held += reader->postings().opener()->holds_handle() ? 1 : 0;
  }
  return held;
}

// A reload under pressure: while the old readers still hold their files, the new ones get only
// what is left of the budget. Once the old snapshot is dropped, every current segment holds its
// files again after a few reads, and so keeps answering after the files are deleted.
int reload_under_pressure(const std::string& dir) {
  Answers expected;
  {
    auto reference = Index::open(dir);
    if (!reference) return 1;
    expected = answers_of(**reference);
  }
  // A budget for the 12 files of the 4 segments, not for 24, with room for one-off opens.
  const std::size_t open_now = count_entries("/proc/self/fd");
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  limit.rlim_cur = std::max<rlim_t>(28, 2 * (open_now + 4));
  if (limit.rlim_cur / 2 >= 24) return 3;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;

  auto index = Index::open(dir);
  if (!index) return 5;
  if (held_files(**index) != 4) return 6;
  SegmentList old = (*index)->segment_readers();
  if (!(*index)->reload()) return 7;
  if (held_files(**index) == 4) return 8;  // the pressure this is about
  old.clear();
  if (answers_of(**index) != expected) return 9;
  if (count_entries("/proc/self/fd") - open_now != 12) return 10;  // every file held again
  if (held_files(**index) != 4) return 11;

  for (SegmentId id : {1, 2, 3, 4}) {
    for (const auto& name : segment_file_names(id)) {
      std::filesystem::remove(std::filesystem::path(dir) / name);
    }
  }
  if (answers_of(**index) != expected) return 12;
  return ::testing::Test::HasFailure() ? 13 : 0;
}

// Files read by one open per read, replaced under their names by other segments: a search or a
// fetch either answers from what it had cached, or fails saying the file was replaced; it never
// answers from the new files.
int replaced_while_read_per_read(const std::string& dir) {
  const std::string file_access_probe = dir + "/schema.json";
  Answers expected;
  {
    auto reference = Index::open(dir);
    if (!reference) return 1;
    expected = answers_of(**reference);
  }
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  limit.rlim_cur = count_entries("/proc/self/fd") + 64;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  // Spend the whole budget, so that the index holds no file.
  std::vector<file_access::FileHandle> spent;
  for (;;) {
    auto h = file_access::FileHandle::open(file_access_probe);
    if (!h) break;
    spent.push_back(std::move(*h));
  }
  auto index = Index::open(dir);
  if (!index) return 4;
  if (held_files(**index) != 0) return 5;
  // The first term and the first document of each segment are cached; the rest is not.
  const SegmentList readers = (*index)->segment_readers();
  std::vector<std::vector<Hit>> cached;
  for (const auto& reader : readers) {
    auto hits = search_segment(*reader, TermQuery(0, "doc"), 100);
    if (!hits) return 6;
    cached.push_back(*hits);
  }

  // The same segment ids, other documents, other sizes: written aside, then renamed over the
  // old names (so no new file can take over an old file's number).
  TempDir other;
  if (!testing::write_index(other.str(), SCHEMA, {segment(1, 7, 500), segment(2, 11, 600)})) {
    return 7;
  }
  for (SegmentId id : {1, 2}) {
    for (const auto& name : segment_file_names(id)) {
      std::filesystem::rename(other.path() / name, std::filesystem::path(dir) / name);
    }
  }

  std::size_t refused = 0;
  auto check = [&](const Error& e) {
    if (e.message().find(" was replaced since the index opened it") == std::string::npos) {
      ADD_FAILURE() << e.message();
    }
    ++refused;
  };
  for (std::size_t i = 0; i < readers.size(); ++i) {
    for (const char* term : {"doc", "number"}) {
      auto hits = search_segment(*readers[i], TermQuery(0, term), 100);
      if (!hits) {
        check(hits.error());
      } else if (*hits != expected.hits[2 * i + (term[0] == 'd' ? 0 : 1)]) {
        return 8;
      }
    }
  }
  for (std::uint32_t id = 0; id < expected.ns.size(); ++id) {
    auto doc = (*index)->doc(id);
    if (!doc) {
      check(doc.error());
    } else if (!doc->has_value() || n_of(**doc) != expected.ns[id]) {
      return 9;
    }
  }
  if (refused == 0) return 10;
  return ::testing::Test::HasFailure() ? 11 : 0;
}

TEST(HeldFiles, ReaderWithoutHandlesHoldsFilesAgainAndNeverMixesFiles) {
  if (!have_proc_fd()) GTEST_SKIP() << "no /proc/self/fd to count descriptors in";
  {
    TempDir dir;
    ASSERT_TRUE(testing::write_index(
        dir.str(), SCHEMA, {segment(1, 20), segment(2, 20), segment(3, 20), segment(4, 20)}));
    in_child(&reload_under_pressure, dir.str());
  }
  {
    TempDir dir;
    testing::IndexWriterOptions options;
    options.store.docs_per_block = 4;
    ASSERT_TRUE(
        testing::write_index(dir.str(), SCHEMA, {segment(1, 40, 0), segment(2, 30, 100)}, options));
    in_child(&replaced_while_read_per_read, dir.str());
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace kavori

// Threads that use a segment once and end. Each of them misses the document store's cache
// and the term dictionary's (both compressed with a dictionary), reads an external posting
// list and stems a word, then ends while the others still run. The test program must then
// exit cleanly: whatever those threads used stays sound after they are gone and after `main`
// returns (on Windows, a thread_local object freed at thread exit broke exactly this).

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "segment/reader.h"
#include "support/index_writer.h"
#include "support/test_util.h"
#include "tokenizer/language.h"

namespace kavori {
namespace {

const char* SCHEMA = R"({"fields":[
  {"name":"body","field_type":"text","indexed":true,"stored":true}],
  "name_to_field":{"body":0}})";

constexpr int THREADS = 64;
constexpr std::uint32_t DOCS_PER_BLOCK = 4;

// Document d holds "common" and a word of its own, "t0000" ... .
std::string word_of(std::uint32_t d) {
  char w[16];
  std::snprintf(w, sizeof w, "t%04u", static_cast<unsigned>(d));
  return w;
}

TEST(ShortLivedThreads, EachMissesTheCachesAndEnds) {
  testing::SegmentSpec segment;
  segment.id = 1;
  std::vector<std::string> samples;
  for (std::uint32_t d = 0; d < THREADS * DOCS_PER_BLOCK; ++d) {
    segment.documents.push_back(R"({"field_values":[[0,{"text":"common running )" + word_of(d) +
                                R"("}]]})");
    samples.push_back(segment.documents.back());
  }
  testing::IndexWriterOptions options;
  options.store.docs_per_block = DOCS_PER_BLOCK;
  options.store.dictionary = testing::train_dictionary(samples, 4096);
  options.terms.entries_per_block = 4;
  options.terms.dictionary = testing::BlockDictionary::Trained;
  testing::TempDir dir;
  ASSERT_TRUE(testing::write_segment(dir.str(), SCHEMA, segment, options));
  auto schema = json::from_json_str<Schema>(SCHEMA);
  ASSERT_TRUE(schema.has_value());
  // Room for one block per cache: every thread's lookups miss.
  auto reader =
      SegmentReader::open(FsDirectory(dir.str()), 1, std::make_shared<const Schema>(*schema), 0, 1);
  ASSERT_OK(reader);

  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const std::uint32_t d = static_cast<std::uint32_t>(t) * DOCS_PER_BLOCK;
      auto doc = reader->doc(d);
      if (!doc || !doc->has_value()) failures[t] += "document; ";
      auto own = reader->get_postings(0, word_of(d));
      if (!own || !own->has_value()) failures[t] += "own word; ";
      auto common = reader->get_postings(0, "common");  // every document: an external list
      if (!common || !common->has_value() || (*common)->doc_freq() != THREADS * DOCS_PER_BLOCK) {
        failures[t] += "common; ";
      }
      if (stem(Language::English, "running") != "run") failures[t] += "stem; ";
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace kavori

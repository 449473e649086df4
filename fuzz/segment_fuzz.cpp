// A whole segment from arbitrary bytes: the input's parts replace the files of the one
// segment of a writer-made index, whose segment list is then opened afresh, searched with
// term and boolean queries and read document by document. Every step gives a value or an
// error, never a fault or a hang; scorers keep their contract on any data.
//
// The index itself is opened once, from the writer's files; each input reloads it. A reload
// opens the listed segments exactly as an open does (Index::load_segments), without
// rebuilding the thread pool and the tokenizer registry, which cost some twenty times the
// segment work under the sanitizers and depend on nothing in the input.
//
// Input, PART_SEPARATOR-separated: ".meta", ".terms", ".post", ".store", ".vectors", then
// query words (separated by spaces). A part left out keeps the writer's file; a query part
// left out queries the documents' own words.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "index/mod.h"
#include "query/boolean.h"
#include "query/collector.h"
#include "query/term.h"
#include "segment_fixture.h"

using kavori::TERMINATED;
using kavori::fuzz::check;

namespace {

// The segment's file names in the input's part order.
std::array<const std::string*, 5> part_names(const kavori::SegmentFiles& f) {
  return {&f.meta_path, &f.terms_path, &f.postings_path, &f.store_path, &f.vectors_path};
}

struct Fixture {
  std::shared_ptr<kavori::Index> index;
  kavori::SegmentFiles names = kavori::SegmentFiles::make(kavori::fuzz::FIXTURE_SEGMENT);
  std::vector<std::vector<std::uint8_t>> files;  // meta, terms, postings, store, vectors
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture out;
    const auto& scratch = kavori::fuzz::ScratchDir::get();
    const std::string schema = kavori::fuzz::FIXTURE_SCHEMA;
    scratch.write("schema.json",
                  {reinterpret_cast<const std::uint8_t*>(schema.data()), schema.size()});
    const std::string list = "[\"" + kavori::segment_id_hex(kavori::fuzz::FIXTURE_SEGMENT) + "\"]";
    scratch.write("segments.json",
                  {reinterpret_cast<const std::uint8_t*>(list.data()), list.size()});
    auto files = kavori::fuzz::fixture_files();
    out.files = {std::move(files.meta), std::move(files.terms), std::move(files.postings),
                 std::move(files.store), std::move(files.vectors)};
    for (std::size_t i = 0; i < 5; ++i) scratch.write(*part_names(out.names)[i], out.files[i]);
    auto opened = kavori::Index::open(scratch.path());
    if (!opened) kavori::fuzz::fail("the writer-made index opens");
    out.index = std::move(*opened);
    return out;
  }();
  return f;
}

std::vector<std::string> query_words(const std::vector<kavori::fuzz::Bytes>& parts) {
  if (parts.size() <= 5) return {"common", "Alpha", "rare", "title"};
  std::vector<std::string> words;
  std::string_view text(reinterpret_cast<const char*>(parts[5].data()), parts[5].size());
  while (!text.empty() && words.size() < 4) {
    const std::size_t space = text.find(' ');
    words.emplace_back(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
  }
  return words;
}

// Walks a fresh scorer of the query, advancing and seeking by turns: its docs only grow.
void walk_scorer(const kavori::Query& query, const kavori::SegmentReader& reader) {
  auto scorer = query.scorer(reader);
  if (!scorer) return;
  kavori::Scorer& s = **scorer;
  std::uint32_t prev = s.doc();
  bool seek_next = false;
  // Each step moves strictly forward, so the walk ends; the bound only keeps a broken
  // scorer from hanging the run instead of failing it.
  for (std::size_t steps = 0; prev != TERMINATED; ++steps) {
    check(steps <= (std::size_t{1} << 20), "a scorer terminates");
    (void)s.score();
    const bool seek = seek_next && prev < TERMINATED - 2;
    const std::uint32_t next = seek ? s.seek(prev + 2) : s.advance();
    check(next == s.doc(), "advance() and seek() return doc()");
    check(next > prev, "a scorer moves strictly forward");
    prev = next;
    seek_next = !seek_next;
  }
  check(s.advance() == TERMINATED && s.seek(0) == TERMINATED, "a finished scorer stays finished");
}

void search(const kavori::Query& query, const kavori::Index& index,
            const kavori::SegmentReader& reader) {
  walk_scorer(query, reader);
  auto hits = kavori::search_segment(reader, query, 5);
  if (!hits) return;
  check(hits->size() <= 5, "no more hits than the limit");
  for (std::size_t i = 1; i < hits->size(); ++i) {
    check(!kavori::better_hit((*hits)[i], (*hits)[i - 1]), "hits come best first");
  }
  for (const auto& hit : *hits) (void)index.doc(reader.doc_offset() + hit.doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const auto parts = kavori::fuzz::split_parts({data, size}, 6);
  const auto& scratch = kavori::fuzz::ScratchDir::get();
  const auto names = part_names(f.names);
  for (std::size_t i = 0; i < 5; ++i) {
    scratch.write(*names[i], i < parts.size() ? parts[i] : kavori::fuzz::Bytes(f.files[i]));
  }

  kavori::Index& index = *f.index;
  if (!index.reload()) return 0;
  const auto segments = index.segment_readers();
  check(segments.size() == 1, "the one listed segment is open");
  const kavori::SegmentReader& reader = *segments[0];

  const auto words = query_words(parts);
  for (kavori::Field field : {0u, 1u}) {
    for (const auto& w : words) search(kavori::TermQuery(field, w), index, reader);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      const auto& a = words[i];
      const auto& b = words[i + 1];
      const auto& c = words[(i + 2) % words.size()];
      search(kavori::BooleanQuery()
                 .must(kavori::TermQuery(field, a))
                 .must(kavori::TermQuery(field, b)),
             index, reader);
      search(kavori::BooleanQuery()
                 .should(kavori::TermQuery(field, a))
                 .should(kavori::TermQuery(1 - field, b))
                 .must_not(kavori::TermQuery(field, c)),
             index, reader);
      search(kavori::BooleanQuery()
                 .must(kavori::TermQuery(field, a))
                 .should(kavori::TermQuery(field, b))
                 .must_not(kavori::TermQuery(field, c)),
             index, reader);
    }
  }

  // Every document; the stored counts are not trusted to bound the walk.
  const std::uint32_t docs = std::min<std::uint32_t>(index.num_docs(), 256);
  for (std::uint32_t id = 0; id <= docs; ++id) (void)index.doc(id);
  return 0;
}

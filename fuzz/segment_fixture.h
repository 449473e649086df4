#pragma once
// The writer-made index behind the whole-segment harness, shared with the seed maker: one
// segment of 60 documents, written in small blocks (8 postings, 8 term entries and 8
// documents a block, a sparse index, a Bloom filter) so that every structure of every file
// appears several times in a few kilobytes, and a ".vectors" file for its dense-vector
// field.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "segment/meta.h"
#include "support/index_writer.h"
#include "support/vectors_writer.h"
#include "vector_index_records.h"

namespace kavori::fuzz {

inline constexpr SegmentId FIXTURE_SEGMENT = 0xfeed;

inline const char* const FIXTURE_SCHEMA = R"({"fields":[
  {"name":"title","field_type":"text","indexed":true,"stored":true},
  {"name":"body","field_type":"text","indexed":true,"stored":true},
  {"name":"n","field_type":"u64","indexed":false,"stored":true},
  {"name":"emb","field_type":"dense_vector","indexed":true,"stored":false,
   "dense_vector_config":{"dim":4}}],
  "name_to_field":{"title":0,"body":1,"n":2,"emb":3}})";

// The words of the documents; the harness queries them.
inline const std::vector<std::string>& fixture_words() {
  static const std::vector<std::string> words = {"alpha", "beta",  "gamma", "delta", "epsilon",
                                                 "zeta",  "theta", "kappa", "omega", "rare"};
  return words;
}

// Document i: its title holds word i % 10, its body the words whose bit is set in i (so
// word 0 is in every other document and "rare" in few), "n" is i.
inline std::vector<std::string> fixture_documents() {
  const auto& w = fixture_words();
  std::vector<std::string> docs;
  for (int i = 0; i < 60; ++i) {
    std::string body = "common";
    for (int b = 0; b < 9; ++b) {
      if ((i >> (b % 6)) & 1) body += " " + w[b];
    }
    if (i % 23 == 0) body += " rare Rare";
    docs.push_back(R"({"field_values":[[0,{"text":")" + w[i % 10] + " title" +
                   R"("}],[1,{"text":")" + body + R"("}],[2,{"u64":)" + std::to_string(i) + "}]]}");
  }
  return docs;
}

inline std::string fixture_vectors_body() {
  RaBitQIndex index;
  index.codebook.config = {4, 4, 9};
  index.codebook.random_signs = {1, -1, 1, -1};
  index.codebook.random_perm = {3, 2, 1, 0};
  index.centroid = {0.5f, -1.0f, 0.25f, 2.0f};
  index.vectors = {{{0x0f}, 1.5f, 0.5f, 4}, {{0xf0}, 0.0f, 1.0f, 4}};
  return testing::to_json(index);
}

// The five files of the segment, in the harness's part order.
struct FixtureFiles {
  std::vector<std::uint8_t> meta, terms, postings, store, vectors;
};

inline FixtureFiles fixture_files() {
  testing::SegmentSpec spec;
  spec.id = FIXTURE_SEGMENT;
  spec.documents = fixture_documents();
  testing::IndexWriterOptions options;
  options.terms.entries_per_block = 8;
  options.terms.sparse_every = 2;
  options.terms.bloom = true;
  options.postings.block_size = 8;
  options.postings.max_inline = 4;
  options.store.docs_per_block = 8;
  auto segment = testing::build_segment(FIXTURE_SCHEMA, spec, options);
  if (!segment) std::abort();
  FixtureFiles files;
  files.meta = std::move(segment->meta);
  files.terms = std::move(segment->terms);
  files.postings = std::move(segment->postings);
  files.store = std::move(segment->store);
  const std::vector<testing::VectorBodyEntry> entries = {{3, 0, fixture_vectors_body()}};
  files.vectors = testing::vectors_file_bytes(entries);
  return files;
}

}  // namespace kavori::fuzz

// Damaged inputs found by the fuzz harnesses (fuzz/), each pinned where it was fixed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "directories/directory.h"
#include "schema.h"
#include "segment/vector_loader.h"
#include "structures/vector/quantization/rabitq.h"
#include "support/test_util.h"
#include "support/vectors_writer.h"

namespace kavori {
namespace {

IVFRaBitQIndex ivf_index(std::uint64_t dim) {
  IVFRaBitQIndex index;
  index.config = {dim, 4, false, 1};
  index.clusters.clusters[0] = {{1}, {{{1}, 0.5f, 0.25f, 1}}, {}};
  index.clusters.total_vectors = 1;
  return index;
}

// A 4 KiB ".vectors" file of 180 entries naming one inverted-file body of dimension 2^20
// rebuilt a 2^20-entry codebook per entry (minutes under the sanitizers). Entries of one
// dimension now share the codebook built for the first of them.
TEST(FuzzRegression, InvertedFileEntriesShareTheirCodebook) {
  Schema schema;
  for (const char* name : {"v0", "v1", "v2", "v3"}) {
    FieldEntry f;
    f.name = name;
    f.field_type = FieldType::DenseVector;
    f.dense_vector_config = DenseVectorConfig{};
    f.dense_vector_config->dim = 64;
    schema.fields.push_back(f);
  }
  const std::string dim64 = testing::to_json(ivf_index(64));
  const std::vector<testing::VectorBodyEntry> entries = {
      {0, 1, dim64}, {1, 1, dim64}, {2, 9, dim64}, {3, 1, testing::to_json(ivf_index(32))}};
  testing::TempDir dir;
  testing::write_file_bytes((dir.path() / "seg.vectors").string(),
                            testing::vectors_file_bytes(entries));

  auto loaded = load_vector_indexes(FsDirectory(dir.path().string()), "seg.vectors", schema);
  ASSERT_OK(loaded);
  ASSERT_EQ(loaded->vector_indexes.size(), 4u);
  auto codebook_of = [&](Field f) {
    const auto* ivf = std::get_if<VectorIndex::IVFRaBitQ>(&loaded->vector_indexes.at(f).value);
    EXPECT_NE(ivf, nullptr);
    return ivf == nullptr ? nullptr : ivf->codebook.get();
  };
  ASSERT_NE(codebook_of(0), nullptr);
  EXPECT_EQ(codebook_of(1), codebook_of(0));
  EXPECT_EQ(codebook_of(2), codebook_of(0));  // the unknown type byte read as inverted-file
  EXPECT_NE(codebook_of(3), codebook_of(0));

  // Shared or not, each is the codebook of its dimension with query bits 4 and seed 42.
  for (auto [field, dim] : {std::pair<Field, std::uint64_t>{0, 64}, {3, 32}}) {
    SCOPED_TRACE(field);
    auto expected = make_rabitq_codebook({dim, 4, 42});
    ASSERT_OK(expected);
    const RaBitQCodebook& got = *codebook_of(field);
    EXPECT_EQ(got.config, expected->config);
    EXPECT_EQ(got.random_signs, expected->random_signs);
    EXPECT_EQ(got.random_perm, expected->random_perm);
  }
}

}  // namespace
}  // namespace kavori

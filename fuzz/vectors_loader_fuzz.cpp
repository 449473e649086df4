// A segment's ".vectors" file and the codebook and centroids files its fields name, from
// arbitrary bytes: the loader gives the indexes that decode or an error, never a fault, a
// hang or a reservation beyond what the bytes hold.
//
// Input: the ".vectors" file, then optionally PART_SEPARATOR and the PQ codebook file, then
// PART_SEPARATOR and the coarse-centroids file (a part left out is an empty file).
// Field 0 has a dense-vector configuration without files, field 1 one with both files,
// field 2 is a text field.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "directories/directory.h"
#include "fuzz_support.h"
#include "schema.h"
#include "segment/vector_loader.h"

namespace {

const kavori::Schema& schema() {
  static const kavori::Schema s = [] {
    const auto& scratch = kavori::fuzz::ScratchDir::get();
    kavori::Schema out;
    kavori::FieldEntry plain;
    plain.name = "plain";
    plain.field_type = kavori::FieldType::DenseVector;
    plain.dense_vector_config = kavori::DenseVectorConfig{};
    plain.dense_vector_config->dim = 4;
    kavori::FieldEntry quantized = plain;
    quantized.name = "quantized";
    quantized.dense_vector_config->coarse_centroids_path = scratch.file("centroids.bin");
    quantized.dense_vector_config->pq_codebook_path = scratch.file("codebook.bin");
    kavori::FieldEntry text;
    text.name = "text";
    out.fields = {plain, quantized, text};
    return out;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = kavori::fuzz::split_parts({data, size}, 3);
  const auto& scratch = kavori::fuzz::ScratchDir::get();
  const kavori::Schema& s = schema();
  scratch.write("input.vectors", parts[0]);
  scratch.write("codebook.bin", parts.size() > 1 ? parts[1] : kavori::fuzz::Bytes{});
  scratch.write("centroids.bin", parts.size() > 2 ? parts[2] : kavori::fuzz::Bytes{});

  const kavori::FsDirectory dir(scratch.path());
  auto file = dir.open_lazy("input.vectors");
  if (!file) kavori::fuzz::fail("the scratch file opens");
  auto loaded = kavori::load_vector_indexes(*file, s);
  if (!loaded) return 0;
  for (const auto& [field, index] : loaded->vector_indexes) {
    std::visit(
        [](const auto& v) { kavori::fuzz::check(v.index != nullptr, "a loaded index is held"); },
        index.value);
    if (const auto* ivf = std::get_if<kavori::VectorIndex::IVFRaBitQ>(&index.value)) {
      kavori::fuzz::check(ivf->codebook != nullptr, "an IVF-RaBitQ index has its codebook");
    }
    if (const auto* pq = std::get_if<kavori::VectorIndex::IVFPQ>(&index.value)) {
      kavori::fuzz::check(pq->codebook != nullptr && field == 1,
                          "an IVF-PQ index has the codebook of its field");
    }
  }
  return 0;
}

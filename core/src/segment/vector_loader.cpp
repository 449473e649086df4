#include "segment/vector_loader.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "byte_reader.h"
#include "json/json.h"
#include "structures/vector/quantization/rabitq.h"

namespace kavori {
namespace {

// One 21-byte directory entry.
struct VectorIndexEntry {
  std::uint32_t field_id;
  std::uint8_t index_type;
  std::uint64_t offset;
  std::uint64_t length;

  static constexpr std::size_t LEN = VECTOR_ENTRY_LEN;
  static IoResult<VectorIndexEntry> decode(ByteReader& reader) {
    VectorIndexEntry e{};
    KV_ASSIGN_OR_RETURN(e.field_id, reader.read_u32_le());
    KV_ASSIGN_OR_RETURN(e.index_type, reader.read_u8());
    KV_ASSIGN_OR_RETURN(e.offset, reader.read_u64_le());
    KV_ASSIGN_OR_RETURN(e.length, reader.read_u64_le());
    return e;
  }
};

bool has_dense_vector_field(const Schema& schema) {
  for (const auto& f : schema.fields) {
    if (f.dense_vector_config) return true;
  }
  return false;
}

// The field's dense-vector configuration, if `field_id` names a field that has one.
const DenseVectorConfig* dense_config(const Schema& schema, std::uint32_t field_id) {
  if (field_id >= schema.fields.size()) return nullptr;
  const auto& cfg = schema.fields[field_id].dense_vector_config;
  return cfg ? &*cfg : nullptr;
}

template <class T>
std::optional<T> decode_json(ByteSpan body) {
  auto r = json::from_json_slice<T>(body);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Loads the segment's coarse centroids from the entry's field, unless they are already
// loaded. A failed load is dropped; the next inverted-file entry tries again (a path that
// failed before fails again without a read).
void ensure_coarse_centroids(const Schema& schema, std::uint32_t field_id,
                             std::shared_ptr<const CoarseCentroids>& centroids,
                             VectorFileCache& files) {
  if (centroids) return;
  const auto* cfg = dense_config(schema, field_id);
  if (cfg == nullptr || !cfg->coarse_centroids_path) return;
  centroids = files.centroids(*cfg->coarse_centroids_path);
}

// The codebooks rebuilt during one load, by dimension. A codebook depends on nothing but
// the dimension (query bits and seed are fixed), so entries of the same dimension share
// one: otherwise a small file whose many entries name one body of a large dimension would
// rebuild a codebook of up to 2^20 entries per 21-byte entry.
using CodebookCache =
    std::unordered_map<std::uint64_t, std::shared_ptr<const RaBitQCodebook>, FastHash>;

std::optional<VectorIndex> make_ivf_rabitq(IVFRaBitQIndex index, CodebookCache& codebooks) {
  auto& codebook = codebooks[index.config.dim];
  if (!codebook) {
    RaBitQConfig config;
    config.dim = index.config.dim;
    config.query_bits = 4;
    config.seed = 42;
    // A dimension too large for a codebook skips the entry like any undecodable body.
    auto built = make_rabitq_codebook(config);
    if (!built) return std::nullopt;
    codebook = std::make_shared<const RaBitQCodebook>(std::move(*built));
  }
  return VectorIndex{
      VectorIndex::IVFRaBitQ{std::make_shared<const IVFRaBitQIndex>(std::move(index)), codebook}};
}

// Decodes one entry body; nullopt when the entry gives nothing.
std::optional<VectorIndex> load_entry(const VectorIndexEntry& entry, ByteSpan body,
                                      const Schema& schema,
                                      std::shared_ptr<const CoarseCentroids>& centroids,
                                      CodebookCache& codebooks, VectorFileCache& files) {
  switch (entry.index_type) {
    case 0: {
      auto index = decode_json<RaBitQIndex>(body);
      if (!index) return std::nullopt;
      return VectorIndex{
          VectorIndex::RaBitQ{std::make_shared<const RaBitQIndex>(std::move(*index))}};
    }
    case 1: {
      auto index = decode_json<IVFRaBitQIndex>(body);
      if (!index) return std::nullopt;
      ensure_coarse_centroids(schema, entry.field_id, centroids, files);
      return make_ivf_rabitq(std::move(*index), codebooks);
    }
    case 2: {
      auto index = decode_ivfpq_index(body);
      if (!index) return std::nullopt;
      ensure_coarse_centroids(schema, entry.field_id, centroids, files);
      const auto* cfg = dense_config(schema, entry.field_id);
      if (cfg == nullptr || !cfg->pq_codebook_path) return std::nullopt;
      auto codebook = files.codebook(*cfg->pq_codebook_path);
      if (!codebook) return std::nullopt;
      return VectorIndex{VectorIndex::IVFPQ{std::make_shared<const IVFPQIndex>(std::move(*index)),
                                            std::move(codebook)}};
    }
    default: {
      // An unknown type byte: the inverted-file form first, then the flat one.
      if (auto ivf = decode_json<IVFRaBitQIndex>(body)) {
        ensure_coarse_centroids(schema, entry.field_id, centroids, files);
        return make_ivf_rabitq(std::move(*ivf), codebooks);
      }
      auto flat = decode_json<RaBitQIndex>(body);
      if (!flat) return std::nullopt;
      return VectorIndex{
          VectorIndex::RaBitQ{std::make_shared<const RaBitQIndex>(std::move(*flat))}};
    }
  }
}

}  // namespace

namespace {

// The file at `path` loaded once into `loaded` (T::load), null when it does not load.
template <class T, class Map>
std::shared_ptr<const T> load_once(Map& loaded, const std::string& path) {
  auto [it, added] = loaded.try_emplace(path);
  if (added) {
    if (auto file = T::load(path)) it->second = std::make_shared<const T>(std::move(*file));
  }
  return it->second;
}

}  // namespace

std::shared_ptr<const PQCodebook> VectorFileCache::codebook(const std::string& path) {
  return load_once<PQCodebook>(codebooks_, path);
}

std::shared_ptr<const CoarseCentroids> VectorFileCache::centroids(const std::string& path) {
  return load_once<CoarseCentroids>(centroids_, path);
}

Result<LoadedVectorIndexes> load_vector_indexes(const FsDirectory& dir,
                                                std::string_view vectors_file, const Schema& schema,
                                                VectorFileCache* files) {
  if (!has_dense_vector_field(schema)) return LoadedVectorIndexes{};
  auto file = dir.open_lazy(vectors_file);
  if (!file) return LoadedVectorIndexes{};  // no ".vectors" (or not a regular file): no indexes
  return load_vector_indexes(*file, schema, files);
}

Result<LoadedVectorIndexes> load_vector_indexes(const LazyFileHandle& file, const Schema& schema,
                                                VectorFileCache* files) {
  LoadedVectorIndexes out;
  if (!has_dense_vector_field(schema)) return out;
  VectorFileCache own_files;
  VectorFileCache& loaded_files = files != nullptr ? *files : own_files;

  auto header = file.read_bytes_range(0, 4);
  if (!header) return out;  // shorter than its count: no indexes
  const std::uint32_t n = load_u32_le(header->as_slice().data());
  if (n == 0) return out;

  // The whole directory in one read; a file shorter than its directory is an error.
  KV_ASSIGN_OR_RETURN(const auto dir_bytes,
                      file.read_bytes_range(4, 4 + VECTOR_ENTRY_LEN * std::uint64_t{n}));
  ByteReader reader(dir_bytes.as_slice());
  KV_ASSIGN_OR_RETURN(const auto entries, decode_array<VectorIndexEntry>(reader, n));

  CodebookCache codebooks;
  for (const auto& e : entries) {
    // offset + length may wrap past 2^64; the reversed range is then refused by the read.
    KV_ASSIGN_OR_RETURN(const auto body, file.read_bytes_range(e.offset, e.offset + e.length));
    auto index =
        load_entry(e, body.as_slice(), schema, out.coarse_centroids, codebooks, loaded_files);
    if (index) out.vector_indexes.insert_or_assign(e.field_id, std::move(*index));
  }
  return out;
}

}  // namespace kavori

#pragma once
// Off the read path: the loaded indexes, held by every SegmentReader; no query reaches them.
// Loading a segment's dense-vector indexes from its ".vectors" file.
//
// ".vectors" layout, little-endian:
//   offset  size    field
//   0       4       n: number of directory entries (0 = no indexes)
//   4       21*n    entries, packed:
//                     0   4  field_id
//                     4   1  index_type   0 RaBitQ, 1 IVF-RaBitQ, 2 IVF-PQ, other: guessed
//                     5   8  offset       absolute offset of the entry's body
//                     13  8  length       byte length of the body
// Each body is one JSON index record. Bodies may lie anywhere in the file; overlaps and gaps
// are not checked, and several entries may name the same field (the later one wins).
//
// The loader is tolerant: a missing or too-short file and an entry that does not decode
// leave the segment without that index. Only a failure to read bytes the file's own
// directory announces is an error, and it ends the opening of the segment.
//
// Everything returned is immutable and may be shared between threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "directories/directory.h"
#include "error.h"
#include "schema.h"
#include "structures/vector/quantization/pq.h"
#include "util/fast_hash.h"
#include "util/siphash.h"
#include "vector_index_records.h"

namespace kavori {

// The loaded dense-vector index of one field in one segment.
struct VectorIndex {
  enum class Kind : std::uint8_t { RaBitQ = 0, IVFRaBitQ = 1, IVFPQ = 2 };

  struct RaBitQ {
    std::shared_ptr<const RaBitQIndex> index;
  };
  struct IVFRaBitQ {
    std::shared_ptr<const IVFRaBitQIndex> index;
    // Rebuilt at load time from the index's dim, query bits 4 and seed 42.
    std::shared_ptr<const RaBitQCodebook> codebook;
  };
  struct IVFPQ {
    std::shared_ptr<const IVFPQIndex> index;
    // The field's codebook, loaded from its configured path for this entry.
    std::shared_ptr<const PQCodebook> codebook;
  };

  std::variant<RaBitQ, IVFRaBitQ, IVFPQ> value;

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value.index()); }
};

using VectorIndexMap = std::unordered_map<Field, VectorIndex, FastHash>;

struct LoadedVectorIndexes {
  VectorIndexMap vector_indexes;
  // At most one per segment: the first inverted-file entry whose field's centroids file
  // loads provides it, and it is never replaced.
  std::shared_ptr<const CoarseCentroids> coarse_centroids;
};

// The codebook and coarse-centroids files read during one open of an index (or one reload),
// by configured path: each file is read at most once, however many entries of however many
// segments name it, and one that failed to load counts as failed for the rest of that open.
// Not thread-safe: one open uses it on its own thread.
class VectorFileCache {
 public:
  // The codebook or centroids at `path`; null when the file does not load.
  [[nodiscard]] std::shared_ptr<const PQCodebook> codebook(const std::string& path);
  [[nodiscard]] std::shared_ptr<const CoarseCentroids> centroids(const std::string& path);

 private:
  std::unordered_map<std::string, std::shared_ptr<const PQCodebook>, SeededStringHash> codebooks_;
  std::unordered_map<std::string, std::shared_ptr<const CoarseCentroids>, SeededStringHash>
      centroids_;
};

// The size of one directory entry.
inline constexpr std::uint64_t VECTOR_ENTRY_LEN = 21;

// Loads the vector indexes of one segment. `vectors_file` is the segment's ".vectors" name,
// relative to `dir`. When no field of `schema` has a dense-vector configuration, the file
// system is not touched. Codebook and centroids paths are used exactly as configured (not
// joined with the index directory) and read whole, synchronously, the first time an entry
// needs them in `files` (the index's open; without one, this segment's load). A file that
// does not load, for whatever reason (missing, not a regular file, too large, malformed), is
// a silent load failure. Fails only when the directory or an entry body cannot be read.
[[nodiscard]] Result<LoadedVectorIndexes> load_vector_indexes(const FsDirectory& dir,
                                                              std::string_view vectors_file,
                                                              const Schema& schema,
                                                              VectorFileCache* files = nullptr);

// The same from an already opened ".vectors" file (steps after the lazy open).
[[nodiscard]] Result<LoadedVectorIndexes> load_vector_indexes(const LazyFileHandle& file,
                                                              const Schema& schema,
                                                              VectorFileCache* files = nullptr);

}  // namespace kavori

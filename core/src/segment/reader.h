#pragma once
// SegmentReader: one opened, immutable segment of an index.
//
// A reader is built once by `open`, then shared (std::shared_ptr<const SegmentReader>) by the
// index's segment list and by every search or document fetch that took a snapshot of it.
// Apart from the block caches inside its term dictionary and document store (each behind
// its own lock) nothing in it changes after the open, so every method may be called from
// many threads at once. It keeps no reference to the directory: its `.terms`, `.post` and
// `.store` files are held open (one handle each, shared by every copy) and read by position
// until the last user of the reader lets go, so it goes on reading the files it opened even
// after they are deleted or replaced; a file that could not be held (no handle to spare) is
// opened by its full path for each read instead, each read checking that the path still names
// the file first opened; the reader takes a handle again once handles are given back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "directories/directory.h"
#include "document.h"
#include "error.h"
#include "schema.h"
#include "segment/meta.h"
#include "segment/store.h"
#include "segment/vector_loader.h"
#include "structures/postings/posting.h"
#include "structures/sstable.h"

namespace kavori {

class SegmentReader {
 public:
  // Opens the segment's files strictly in this order: `.meta` (whole), `.terms` (size,
  // footer, index regions), `.post` (size only), `.store` (size, footer, dictionary, block
  // index), then `.vectors` only when some schema field has a dense-vector configuration.
  // The first failure ends the open and releases everything opened so far. `vector_files`
  // holds the codebook and centroids files already read by the index's open, if any. The
  // term dictionary and the store each cache at most `cache_blocks` blocks, their bytes drawn
  // from `cache_budget`, the index's (null: a budget of the segment's own, for both).
  [[nodiscard]] static Result<SegmentReader> open(
      const FsDirectory& dir, SegmentId segment_id, std::shared_ptr<const Schema> schema,
      std::uint32_t doc_offset, std::size_t cache_blocks,
      std::shared_ptr<CacheBudget> cache_budget = nullptr, VectorFileCache* vector_files = nullptr);

  // The stored document of a segment-local id; nothing when the id is at or beyond the
  // store's own document count. Store failures come back as Error::Io.
  [[nodiscard]] Result<std::optional<Document>> doc(std::uint32_t local_id) const;

  // The posting list of `term` (already normalised by the caller) in `field`; nothing when
  // the term does not occur. Inline postings are decoded from the dictionary; external ones
  // are read from `.post`. Either list carries the segment's document count (`num_docs` of
  // its `.meta`), so that its cursors end it before any doc that is not the segment's.
  [[nodiscard]] Result<std::optional<BlockPostingList>> get_postings(Field field,
                                                                     std::string_view term) const;

  [[nodiscard]] const SegmentMeta& meta() const { return meta_; }
  [[nodiscard]] std::uint32_t num_docs() const { return meta_.num_docs; }
  [[nodiscard]] std::uint32_t doc_offset() const { return doc_offset_; }
  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const { return schema_; }
  [[nodiscard]] const std::shared_ptr<SSTable>& term_dict() const { return term_dict_; }
  [[nodiscard]] const LazyFileHandle& postings() const { return postings_; }
  [[nodiscard]] const std::shared_ptr<StoreReader>& store() const { return store_; }
  [[nodiscard]] const VectorIndexMap& vector_indexes() const { return vector_indexes_; }
  [[nodiscard]] const std::shared_ptr<const CoarseCentroids>& coarse_centroids() const {
    return coarse_centroids_;
  }

 private:
  SegmentReader() = default;

  SegmentMeta meta_;
  VectorIndexMap vector_indexes_;
  std::shared_ptr<SSTable> term_dict_;
  LazyFileHandle postings_;
  std::shared_ptr<StoreReader> store_;
  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<const CoarseCentroids> coarse_centroids_;
  std::uint32_t doc_offset_ = 0;
};

}  // namespace kavori

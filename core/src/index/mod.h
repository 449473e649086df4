#pragma once
// Index: an opened index directory.
//
// Shared by reference counting between its owner and every operation in progress. After
// the open only the segment list changes, and only as a whole, by a successful `reload`;
// the list sits behind a reader-writer lock that is held just long enough to copy or swap
// it, never across file work. All other members are fixed and read without locks.
//
// One cache budget (structures/cache_budget.h) bounds the decompressed bytes that the block
// caches of the index keep together: every segment reader it opens, at open and at every
// reload, draws on it, so readers of an older list that a running search still holds share
// the same bound with the current ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "directories/directory.h"
#include "document.h"
#include "error.h"
#include "index/config.h"
#include "runtime/thread_pool.h"
#include "schema.h"
#include "segment/meta.h"
#include "segment/reader.h"
#include "segment/segment_id.h"
#include "structures/cache_budget.h"
#include "tokenizer/mod.h"

namespace kavori {

using SegmentList = std::vector<std::shared_ptr<const SegmentReader>>;

class Index {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Reads `schema.json`, opens every segment of `segments.json` (absent: none), builds the
  // per-index thread pool and the tokenizer registry. The first failure ends the open and
  // leaves nothing behind. `path` is kept exactly as given.
  [[nodiscard]] static Result<std::shared_ptr<Index>> open(std::string path);

  // Opens the segments listed in `segments.json`, in order, with running document offsets;
  // their block caches draw on `cache_budget`. Decodes the whole list before any segment
  // file is read.
  [[nodiscard]] static Result<SegmentList> load_segments(
      const FsDirectory& dir, const std::shared_ptr<const Schema>& schema,
      const IndexConfig& config, const std::shared_ptr<CacheBudget>& cache_budget);

  // A snapshot of the current segment list (shared references to the same readers).
  [[nodiscard]] SegmentList segment_readers() const;

  // Opens every listed segment afresh; only on success is the list replaced. A failed
  // reload leaves the index exactly as it was. `schema.json` is not read again.
  [[nodiscard]] Status reload();

  // The stored document of an index-wide id; nothing past the last segment, or when the
  // segment's store has no record for it.
  [[nodiscard]] Result<std::optional<Document>> doc(std::uint32_t doc_id) const;

  // The sum of the segments' document counts, wrapping at 2^32.
  [[nodiscard]] std::uint32_t num_docs() const;
  [[nodiscard]] std::size_t num_segments() const;

  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const { return schema_; }
  [[nodiscard]] const IndexConfig& config() const { return config_; }
  [[nodiscard]] const FsDirectory& directory() const { return *directory_; }
  [[nodiscard]] const std::vector<Field>& default_fields() const { return default_fields_; }
  [[nodiscard]] const std::shared_ptr<TokenizerRegistry>& tokenizers() const { return tokenizers_; }
  [[nodiscard]] const ThreadPool& thread_pool() const { return *thread_pool_; }
  // The budget of the block caches of every segment reader this index has opened.
  [[nodiscard]] const CacheBudget& cache_budget() const { return *cache_budget_; }

  Index(Private, IndexConfig config, std::shared_ptr<const FsDirectory> directory,
        std::shared_ptr<const Schema> schema, std::shared_ptr<CacheBudget> cache_budget,
        SegmentList segments, std::unique_ptr<ThreadPool> pool, std::vector<Field> default_fields,
        std::shared_ptr<TokenizerRegistry> tokenizers);

 private:
  std::vector<Field> default_fields_;
  IndexConfig config_;
  std::shared_ptr<const FsDirectory> directory_;
  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<CacheBudget> cache_budget_;
  std::shared_ptr<TokenizerRegistry> tokenizers_;
  std::unique_ptr<ThreadPool> thread_pool_;
  mutable std::shared_mutex segments_mutex_;
  SegmentList segments_;  // guarded by segments_mutex_
};

}  // namespace kavori

#pragma once
// The settings an Index is opened with.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "index/merge_policy.h"

namespace kavori {

// Built once per opened index and never changed afterwards. The reading side uses
// `num_threads` (its thread pool) and `cache_blocks` (every block cache of every segment);
// the rest, merge policy included, is carried for writers that share these settings. The
// bytes those caches keep together are bounded by the index's one cache budget
// (BLOCK_CACHE_BUDGET, structures/cache_budget.h), not by a setting.
struct IndexConfig {
  std::unique_ptr<MergePolicy> merge_policy;
  std::size_t num_threads = 1;     // processors reported by the OS, at least 1
  std::size_t cache_blocks = 256;  // blocks per term-dictionary and per document-store cache
  std::size_t num_merge_threads = 1;
  std::size_t num_indexing_threads = 1;  // processors reported by the OS, at least 1
  std::size_t writer_memory_mb = 32;
  std::uint32_t max_buffered_docs = 100000;
  bool sync_on_commit = false;

  // The defaults, with the processor count the OS reports.
  IndexConfig();
  // The defaults, as if the OS reported `reported_processors` (0 counts as 1).
  explicit IndexConfig(unsigned reported_processors);

  IndexConfig(IndexConfig&&) = default;
  IndexConfig& operator=(IndexConfig&&) = default;

  [[nodiscard]] static IndexConfig default_() { return IndexConfig(); }
};

}  // namespace kavori

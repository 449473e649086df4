#include "index/config.h"

#include "runtime/processors.h"

namespace kavori {

// The processors this process may run on (its affinity and CPU quota), as for the runtime.
IndexConfig::IndexConfig() : IndexConfig(static_cast<unsigned>(available_processors())) {}

IndexConfig::IndexConfig(unsigned reported_processors)
    : merge_policy(std::make_unique<TieredMergePolicy>()) {
  const std::size_t processors = reported_processors == 0 ? 1 : reported_processors;
  num_threads = processors;
  num_indexing_threads = processors;
}

}  // namespace kavori

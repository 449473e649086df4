#include "index/config.h"

#include <thread>

namespace kavori {

IndexConfig::IndexConfig() : IndexConfig(std::thread::hardware_concurrency()) {}

IndexConfig::IndexConfig(unsigned reported_processors)
    : merge_policy(std::make_unique<TieredMergePolicy>()) {
  const std::size_t processors = reported_processors == 0 ? 1 : reported_processors;
  num_threads = processors;
  num_indexing_threads = processors;
}

}  // namespace kavori

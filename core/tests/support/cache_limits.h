#pragma once
// Small block-cache limits for a test's scope.

#include "structures/block_cache.h"

namespace kavori::testing {

// Block caches made while it lives take `limits` in place of the defaults.
class ScopedBlockCacheLimits {
 public:
  explicit ScopedBlockCacheLimits(BlockCacheLimits limits)
      : previous_(detail::set_block_cache_limits(limits)) {}
  ~ScopedBlockCacheLimits() { (void)detail::set_block_cache_limits(previous_); }
  ScopedBlockCacheLimits(const ScopedBlockCacheLimits&) = delete;
  ScopedBlockCacheLimits& operator=(const ScopedBlockCacheLimits&) = delete;

 private:
  BlockCacheLimits previous_;
};

}  // namespace kavori::testing

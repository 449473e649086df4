#include "structures/cache_budget.h"

namespace kavori {
namespace {

constinit std::atomic<std::size_t> budget_in_force{BLOCK_CACHE_BUDGET};
constinit std::atomic<std::size_t> block_output_in_force{MAX_BLOCK_OUTPUT};

}  // namespace

namespace detail {

BlockCacheLimits block_cache_limits() {
  return BlockCacheLimits{budget_in_force.load(std::memory_order_relaxed),
                          block_output_in_force.load(std::memory_order_relaxed)};
}

BlockCacheLimits set_block_cache_limits(BlockCacheLimits limits) {
  return BlockCacheLimits{budget_in_force.exchange(limits.budget),
                          block_output_in_force.exchange(limits.block_output)};
}

}  // namespace detail

std::shared_ptr<CacheBudget> make_cache_budget() {
  return std::make_shared<CacheBudget>(detail::block_cache_limits().budget);
}

}  // namespace kavori

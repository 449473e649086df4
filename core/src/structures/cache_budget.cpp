#include "structures/cache_budget.h"

#include <algorithm>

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

void CacheBudget::join(Registration& registration) {
  std::lock_guard lock(registry_mutex_);
  registry_.push_back(&registration);
}

void CacheBudget::leave(Registration& registration) {
  std::lock_guard lock(registry_mutex_);
  const auto at = std::find(registry_.begin(), registry_.end(), &registration);
  if (at == registry_.end()) return;
  *at = registry_.back();
  registry_.pop_back();
}

void CacheBudget::make_room(std::size_t wanted) {
  // Rounds in a row that changed nothing (the oldest end moved on between the look and the
  // eviction, by a concurrent hit) before giving up, and rounds in all: other caches may take
  // the freed bytes as fast as they come, and the caller does without its room then.
  constexpr int IDLE_ROUNDS = 4;
  constexpr int ROUNDS = 4096;
  std::lock_guard lock(registry_mutex_);
  for (int idle = 0, round = 0; idle < IDLE_ROUNDS && round < ROUNDS; ++round) {
    const std::size_t free = available();
    if (free >= wanted) return;
    // The member with the oldest end, and the oldest end of every other one: the first
    // gives way down to the second.
    Registration* oldest = nullptr;
    std::uint64_t first = NO_ENTRY;
    std::uint64_t second = NO_ENTRY;
    for (Registration* r : registry_) {
      const std::uint64_t stamp = r->oldest.load(std::memory_order_relaxed);
      if (stamp < first) {
        second = first;
        first = stamp;
        oldest = r;
      } else if (stamp < second) {
        second = stamp;
      }
    }
    if (oldest == nullptr) return;  // no member holds an entry
    if (!oldest->member->give_way(second, wanted - free)) {
      ++idle;
    } else {
      idle = 0;
    }
  }
}

std::shared_ptr<CacheBudget> make_cache_budget() {
  return std::make_shared<CacheBudget>(detail::block_cache_limits().budget);
}

}  // namespace kavori

#include "util/idle_objects.h"

namespace kavori {
namespace {

std::atomic<std::size_t> next_home{0};
// One more than the thread's home slot; 0 until its first use. A plain integer: nothing to
// destroy when the thread ends.
thread_local std::size_t home_plus_one = 0;

}  // namespace

static_assert(std::is_trivially_destructible_v<IdleObjects<int>>);

std::size_t idle_slot_of_this_thread() {
  if (home_plus_one == 0) {
    home_plus_one = next_home.fetch_add(1, std::memory_order_relaxed) % IDLE_SLOTS + 1;
  }
  return home_plus_one - 1;
}

}  // namespace kavori

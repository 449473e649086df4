#pragma once
// How many logical processors this process may run on: the platform's only file of the
// runtime. POSIX and Windows branches live in processors.cpp, each compiled only on its
// platform.

#include <cstddef>

namespace kavori {

// The processors of this process's CPU affinity, lowered to the CPU quota where the platform
// sets one (Linux: the cgroup's cpu.max, or cpu.cfs_quota_us under cgroup v1, a fraction
// rounded up); at least 1. Reads the platform's state on every call.
[[nodiscard]] std::size_t available_processors();

}  // namespace kavori

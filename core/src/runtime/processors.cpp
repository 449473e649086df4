#include "runtime/processors.h"

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#endif

namespace kavori {

namespace {

std::size_t hardware_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

#if defined(__linux__)

// The processors in this process's affinity mask, or 0 when it cannot be read. The mask is
// sized dynamically: a fixed cpu_set_t holds only 1024 processors.
std::size_t affinity_count() {
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 0;
    if (err != EINVAL) return 0;  // EINVAL: the mask is larger than `cpus`
  }
  return 0;
}

// A small pseudo-file's text (its first 4 KiB), or nothing.
std::optional<std::string> small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  std::size_t filled = 0;
  while (filled < sizeof buf) {
    const ssize_t n = ::read(fd, buf + filled, sizeof buf - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string(buf, filled);
}

std::optional<std::int64_t> leading_integer(std::string_view text) {
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// ceil(quota / period) for a positive quota and period, else nothing (no limit).
std::optional<std::size_t> quota_processors(std::optional<std::int64_t> quota,
                                            std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

// cgroup v2: "max 100000" or "200000 100000" in cpu.max of the process's cgroup and of each
// cgroup above it; the tightest counts.
std::optional<std::size_t> cgroup2_limit(std::string_view cgroup_path) {
  std::optional<std::size_t> limit;
  std::string dir = "/sys/fs/cgroup" + std::string(cgroup_path);
  for (;;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (auto text = small_file(dir + "/cpu.max")) {
      const std::string_view t = *text;
      const std::size_t space = t.find(' ');
      if (space != std::string_view::npos) {
        auto n = quota_processors(leading_integer(t.substr(0, space)),
                                  leading_integer(t.substr(space + 1)));
        if (n && (!limit || *n < *limit)) limit = n;
      }
    }
    if (dir == "/sys/fs/cgroup" || dir.size() <= 14) break;
    dir.resize(dir.rfind('/'));
  }
  return limit;
}

// cgroup v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us of the cpu controller, at the
// process's cgroup or, inside a container, at the mount's root.
std::optional<std::size_t> cgroup1_limit(std::string_view cgroup_path) {
  for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    for (const std::string& dir :
         {std::string(mount) + std::string(cgroup_path), std::string(mount)}) {
      auto quota = small_file(dir + "/cpu.cfs_quota_us");
      auto period = small_file(dir + "/cpu.cfs_period_us");
      if (!quota || !period) continue;
      return quota_processors(leading_integer(*quota), leading_integer(*period));
    }
  }
  return std::nullopt;
}

// The CPU quota of the process's cgroup, in processors, if one is set.
std::optional<std::size_t> quota_limit() {
  auto text = small_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  std::optional<std::size_t> limit;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // "hierarchy-id:controllers:path"
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view path = line.substr(c2 + 1);
    std::optional<std::size_t> n;
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      n = cgroup2_limit(path);
    } else {
      bool has_cpu = false;
      for (std::size_t at = 0; at <= controllers.size();) {
        const std::size_t comma = controllers.find(',', at);
        const std::size_t end = comma == std::string_view::npos ? controllers.size() : comma;
        if (controllers.substr(at, end - at) == "cpu") has_cpu = true;
        at = end + 1;
      }
      if (has_cpu) n = cgroup1_limit(path);
    }
    if (n && (!limit || *n < *limit)) limit = n;
  }
  return limit;
}

#endif

}  // namespace

std::size_t available_processors() {
#if defined(_WIN32)
  // The processors of the process's affinity mask (within its processor group).
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    std::size_t n = 0;
    for (DWORD_PTR m = process_mask; m != 0; m &= m - 1) ++n;
    return n;
  }
  const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active == 0 ? hardware_threads() : active;
#elif defined(__linux__)
  std::size_t n = affinity_count();
  if (n == 0) n = hardware_threads();
  if (auto q = quota_limit(); q && *q < n) n = *q;
  return n == 0 ? 1 : n;
#else
  return hardware_threads();
#endif
}

}  // namespace kavori

#pragma once
// Replaces the test executable's global allocation functions so that a test can count the
// allocations made, and find the largest one (g_largest: of the throwing forms, which the
// library's own containers use; g_largest_nothrow: of the nothrow forms, through which zstd
// allocates for the library), while `g_track` is set; and, at every moment,
// the bytes allocated and not yet freed (live_bytes) and their highest value since
// reset_peak_bytes (peak_bytes); and so that a test can make one allocation of its own thread
// fail (fail_nth_allocation, stop_failing), to see what an allocation failure leaves behind.
// Include this header in exactly one file of a test executable (it defines the replacement
// functions).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// g++ pairs the inlined replacement delete with its malloc and warns; the pairing is right.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_largest_nothrow{0};
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Each allocation is preceded by its size, in a header that keeps malloc's alignment.
constexpr std::size_t ALLOC_HEADER = alignof(std::max_align_t);

// Allocations of this thread still to pass before the one that fails (0: none fails),
// whether one failed since the last fail_nth_allocation, and whether that one was of the
// nothrow forms (zstd's, for one). Per thread, so that allocations of
// other threads (pools, workers) never shift which allocation of the tested call fails.
thread_local std::size_t t_fail_countdown = 0;
thread_local bool t_failed = false;
thread_local bool t_failed_nothrow = false;

// From now on the nth allocation (n >= 1) of this thread throws std::bad_alloc, once.
[[maybe_unused]] void fail_nth_allocation(std::size_t n) {
  t_fail_countdown = n;
  t_failed = false;
  t_failed_nothrow = false;
}
// Stops the failing; true if an allocation failed since fail_nth_allocation (false: the call
// made fewer than n allocations).
[[maybe_unused]] bool stop_failing() {
  t_fail_countdown = 0;
  return t_failed;
}

[[maybe_unused]] std::size_t live_bytes() { return g_live.load(); }
[[maybe_unused]] std::size_t peak_bytes() { return g_peak.load(); }
[[maybe_unused]] void reset_peak_bytes() { g_peak.store(g_live.load()); }
}  // namespace

namespace {
// One allocation of `n` bytes, of the nothrow forms or not; null when it fails.
void* tracked_allocation(std::size_t n, bool nothrow) noexcept {
  if (t_fail_countdown != 0 && --t_fail_countdown == 0) {
    t_failed = true;
    t_failed_nothrow = nothrow;
    return nullptr;
  }
  std::atomic<std::size_t>& largest = nothrow ? g_largest_nothrow : g_largest;
  if (g_track.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t cur = largest.load(std::memory_order_relaxed);
    while (n > cur && !largest.compare_exchange_weak(cur, n)) {
    }
  }
  if (n <= SIZE_MAX - ALLOC_HEADER) {
    if (void* raw = std::malloc(ALLOC_HEADER + n)) {
      *static_cast<std::size_t*>(raw) = n;
      const std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
      std::size_t peak = g_peak.load(std::memory_order_relaxed);
      while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
      }
      return static_cast<char*>(raw) + ALLOC_HEADER;
    }
  }
  return nullptr;
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = tracked_allocation(n, false)) return p;
  // As the standard allocation function does: a failed allocation is a failed test (or an
  // exercised out-of-memory path), not the end of the test binary.
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow forms too (std::stable_sort's buffer, zstd's allocations): the library's own
// may not pass through the forms above (a sanitizer's do not), and every block freed below
// must have been allocated here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return tracked_allocation(n, true);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // Through an integer: the compiler would take `p` for the start of the object it freed.
  void* raw = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) - ALLOC_HEADER);
  g_live.fetch_sub(*static_cast<std::size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

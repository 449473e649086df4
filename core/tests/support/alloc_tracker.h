#pragma once
// Replaces the test executable's global allocation functions so that a test can count the
// allocations made, and find the largest one, while `g_track` is set. Include this header
// in exactly one file of a test executable (it defines the replacement functions).

#include <atomic>
#include <cstddef>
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
}  // namespace

void* operator new(std::size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t cur = g_largest.load(std::memory_order_relaxed);
    while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  // As the standard allocation function does: a failed allocation is a failed test (or an
  // exercised out-of-memory path), not the end of the test binary.
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

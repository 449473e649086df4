// Test only, never installed: a library preloaded (LD_PRELOAD) into a Python interpreter
// that replaces the global allocation functions of every C++ library in the process with
// malloc-based ones, so that a test can make one allocation of its own thread fail, through
// ctypes: kavori_fail_nth_allocation(n) arms the failure of the nth allocation from then on
// (std::bad_alloc, or null for the nothrow forms), kavori_stop_failing() disarms it and tells
// whether one failed. The interpreter's own allocations do not go through these functions.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Allocations of this thread still to pass before the one that fails (0: none fails), and
// whether one failed since the last arming.
thread_local std::size_t t_countdown = 0;
thread_local bool t_failed = false;

bool fails_now() {
  if (t_countdown == 0 || --t_countdown != 0) return false;
  t_failed = true;
  return true;
}

void* allocate(std::size_t n) {
  if (fails_now()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
  if (fails_now()) return nullptr;
  const std::size_t a = static_cast<std::size_t>(align) < sizeof(void*)
                            ? sizeof(void*)
                            : static_cast<std::size_t>(align);
  void* p = nullptr;
  return ::posix_memalign(&p, a, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void kavori_fail_nth_allocation(std::size_t n) {
  t_countdown = n;
  t_failed = false;
}
__attribute__((visibility("default"))) int kavori_stop_failing() {
  t_countdown = 0;
  return t_failed ? 1 : 0;
}
}

void* operator new(std::size_t n) { return or_throw(allocate(n)); }
void* operator new[](std::size_t n) { return or_throw(allocate(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(allocate_aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(allocate_aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

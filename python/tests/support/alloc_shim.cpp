// Test only, never installed: a library preloaded (LD_PRELOAD) into a Python interpreter
// that replaces the global allocation functions of every C++ library in the process with
// malloc-based ones, and the C library's malloc family, so that a test can make allocations
// of its own thread fail, through ctypes:
//   kavori_fail_nth_allocation(n)    the nth C++ allocation from then on fails, once
//                                    (std::bad_alloc, or null for the nothrow forms, through
//                                    which zstd allocates for the library);
//   kavori_fail_every_allocation()   from the thread's next C++ allocation on, that one and
//                                    every later allocation of the thread fails, C++ and
//                                    malloc alike (the C library's own included, such as the
//                                    thread-local blocks it makes on a thread's first use);
//   kavori_stop_failing()            disarms either, and tells whether an allocation failed
//                                    (0: none; 1: a throwing one; 2: a nothrow one, of the
//                                    nth-allocation mode).
// The interpreter's own allocations do not go through the C++ functions; in the second mode
// its mallocs on that thread fail too, once the first C++ allocation has.
//
// The shim does not depend on the C++ runtime: were it to, that runtime would be loaded at
// start-up with the shim, and its per-thread state would sit in the block that every thread
// gets at its creation, unlike when a module loads it, as in any other process. So the shim
// throws std::bad_alloc through the runtime's own std::__throw_bad_alloc, found once the
// runtime is loaded (when a mode is armed), and is built without exceptions or RTTI.

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Allocations of this thread still to pass before the one that fails (0: none fails), and
// what failed since the last arming. In the static block of the thread (the shim is loaded
// at start-up): reading them allocates nothing.
enum class Every : unsigned char { Off, Armed, Failing };
__attribute__((tls_model("initial-exec"))) thread_local std::size_t t_countdown = 0;
__attribute__((tls_model("initial-exec"))) thread_local int t_failed = 0;
__attribute__((tls_model("initial-exec"))) thread_local Every t_every = Every::Off;

using Thrower = void (*)();
Thrower throw_bad_alloc = nullptr;

void find_thrower() {
  if (throw_bad_alloc != nullptr) return;
  void* runtime = ::dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (runtime != nullptr) {
    throw_bad_alloc = reinterpret_cast<Thrower>(::dlsym(runtime, "_ZSt17__throw_bad_allocv"));
  }
}

// Whether this C++ allocation fails; `nothrow` tells which form it is.
bool fails_now(bool nothrow) {
  if (t_every == Every::Armed) t_every = Every::Failing;
  if (t_every == Every::Failing) {
    if (t_failed == 0) t_failed = 1;
    return true;
  }
  if (t_countdown == 0 || --t_countdown != 0) return false;
  t_failed = nothrow ? 2 : 1;
  return true;
}

// Whether this malloc-family call fails.
bool malloc_fails_now() {
  if (t_every != Every::Failing) return false;
  if (t_failed == 0) t_failed = 1;
  return true;
}

void* allocate(std::size_t n, bool nothrow) {
  if (fails_now(nothrow)) return nullptr;
  return __libc_malloc(n == 0 ? 1 : n);
}

void* allocate_aligned(std::size_t n, std::align_val_t align, bool nothrow) {
  if (fails_now(nothrow)) return nullptr;
  const std::size_t a = static_cast<std::size_t>(align) < sizeof(void*)
                            ? sizeof(void*)
                            : static_cast<std::size_t>(align);
  return __libc_memalign(a, n == 0 ? 1 : n);
}

void* or_throw(void* p) {
  if (p != nullptr) return p;
  if (throw_bad_alloc == nullptr) std::abort();  // armed before the C++ runtime was loaded
  throw_bad_alloc();
  std::abort();
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void kavori_fail_nth_allocation(std::size_t n) {
  find_thrower();
  t_countdown = n;
  t_failed = 0;
  t_every = Every::Off;
}
__attribute__((visibility("default"))) void kavori_fail_every_allocation() {
  find_thrower();
  t_countdown = 0;
  t_failed = 0;
  t_every = Every::Armed;
}
__attribute__((visibility("default"))) int kavori_stop_failing() {
  t_countdown = 0;
  t_every = Every::Off;
  return t_failed;
}

__attribute__((visibility("default"))) void* malloc(std::size_t n) {
  return malloc_fails_now() ? nullptr : __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size) {
  return malloc_fails_now() ? nullptr : __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n) {
  return malloc_fails_now() ? nullptr : __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* memalign(std::size_t align, std::size_t n) {
  return malloc_fails_now() ? nullptr : __libc_memalign(align, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t align, std::size_t n) {
  return malloc_fails_now() ? nullptr : __libc_memalign(align, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t align,
                                                          std::size_t n) {
  if (malloc_fails_now()) return ENOMEM;
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
__attribute__((visibility("default"))) void free(void* p) { __libc_free(p); }
}

void* operator new(std::size_t n) { return or_throw(allocate(n, false)); }
void* operator new[](std::size_t n) { return or_throw(allocate(n, false)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, true); }
void* operator new(std::size_t n, std::align_val_t a) {
  return or_throw(allocate_aligned(n, a, false));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return or_throw(allocate_aligned(n, a, false));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a, true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a, true);
}

void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  __libc_free(p);
}

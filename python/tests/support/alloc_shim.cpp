// Test only, never installed: a library preloaded (LD_PRELOAD) into a Python interpreter
// that replaces the global allocation functions of every C++ library in the process with
// malloc-based ones, and the C library's malloc family, so that a test can make allocations
// fail, through ctypes:
//   kavori_throw_through(path)       names the loaded library whose C++ runtime throws the
//                                    std::bad_alloc of a failed allocation (the module; see
//                                    below); needed before a throwing form can fail;
//   kavori_fail_nth_allocation(n)    the nth C++ allocation of the calling thread from then
//                                    on fails, once (std::bad_alloc, or null for the nothrow
//                                    forms, through which zstd allocates for the library);
//   kavori_fail_every_allocation()   from the thread's next C++ allocation on, or from the
//                                    next allocation that the dynamic linker makes for it
//                                    (its thread-local blocks), whichever comes first, that
//                                    one and every later allocation of the thread fails, C++
//                                    and malloc alike (the C library's own included);
//   kavori_stop_failing()            disarms either, and tells whether an allocation failed
//                                    (0: none; 1: a throwing one; 2: a nothrow one, of the
//                                    nth-allocation mode);
//   kavori_fail_new_threads()        every thread started from then on (pthread_create)
//                                    fails every allocation it makes, from its first
//                                    instruction on, C++ and malloc alike, until
//   kavori_restore_new_threads()     which lets those threads allocate again and returns how
//                                    many allocations of theirs failed;
//   kavori_new_threads_started()     how many threads were started under the last
//                                    kavori_fail_new_threads.
// The interpreter's own allocations do not go through the C++ functions; in the every-
// allocation mode its mallocs on that thread fail too, once the mode has started failing.
//
// The shim does not depend on the C++ runtime: were it to, that runtime would be loaded at
// start-up with the shim, and its per-thread state would sit in the block that every thread
// gets at its creation, unlike when a module loads it, as in any other process. It is built
// without exceptions or RTTI, and a failed allocation of a throwing form is thrown by the
// runtime that the library named by kavori_throw_through uses (the module's own copy when it
// carries one, else the shared one): the shim calls that runtime's own operator new with the
// next malloc failing, which throws std::bad_alloc as a real shortage would. The exception's
// state is then the one that the catching code reads.

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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
// The next malloc-family call of this thread fails: the one through which the thrower's
// operator new finds no memory.
__attribute__((tls_model("initial-exec"))) thread_local bool t_fail_next_malloc = false;
// Started under kavori_fail_new_threads: fails every allocation while g_new_threads_fail.
__attribute__((tls_model("initial-exec"))) thread_local bool t_doomed = false;

std::atomic<bool> g_new_threads_doomed{false};  // threads started now are doomed
std::atomic<bool> g_new_threads_fail{false};    // doomed threads fail their allocations
std::atomic<std::size_t> g_doomed_started{0};
std::atomic<std::size_t> g_doomed_failures{0};

// The operator new whose failure throws (see the top of the file).
using NewFunction = void* (*)(std::size_t);
NewFunction thrower_new = nullptr;

// The dynamic linker's code, whose allocations are a thread's thread-local blocks.
std::uintptr_t linker_begin = 0;
std::uintptr_t linker_end = 0;

int find_linker_segments(dl_phdr_info* info, std::size_t, void* base) {
  if (info->dlpi_addr != *static_cast<std::uintptr_t*>(base)) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    linker_begin = info->dlpi_addr + ph.p_vaddr;
    linker_end = linker_begin + ph.p_memsz;
  }
  return 1;
}

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
CreateFunction real_pthread_create = nullptr;

// Found at load time, while nothing fails: looking up symbols allocates.
__attribute__((constructor)) void find_functions() {
  real_pthread_create = reinterpret_cast<CreateFunction>(::dlsym(RTLD_NEXT, "pthread_create"));
  Dl_info info;
  if (::dladdr(::dlsym(RTLD_DEFAULT, "__tls_get_addr"), &info) != 0) {
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    ::dl_iterate_phdr(find_linker_segments, &base);
  }
}

bool doomed_fails() {
  if (!t_doomed || !g_new_threads_fail.load(std::memory_order_relaxed)) return false;
  g_doomed_failures.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Whether this C++ allocation fails; `nothrow` tells which form it is.
bool fails_now(bool nothrow) {
  if (doomed_fails()) return true;
  if (t_every == Every::Armed) t_every = Every::Failing;
  if (t_every == Every::Failing) {
    if (t_failed == 0) t_failed = 1;
    return true;
  }
  if (t_countdown == 0 || --t_countdown != 0) return false;
  t_failed = nothrow ? 2 : 1;
  return true;
}

// Whether this malloc-family call, made from `caller`, fails.
bool malloc_fails_now(void* caller) {
  if (t_fail_next_malloc) {
    t_fail_next_malloc = false;
    return true;
  }
  if (doomed_fails()) return true;
  if (t_every == Every::Armed) {
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    if (at >= linker_begin && at < linker_end) t_every = Every::Failing;
  }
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
  if (thrower_new == nullptr) std::abort();  // failed before kavori_throw_through
  t_fail_next_malloc = true;
  thrower_new(1);  // throws
  std::abort();
}

// A new thread's start: doomed when started under kavori_fail_new_threads.
struct Start {
  void* (*routine)(void*);
  void* arg;
  bool doomed;
};

void* start_thread(void* raw) {
  Start start = *static_cast<Start*>(raw);
  __libc_free(raw);
  t_doomed = start.doomed;
  return start.routine(start.arg);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int kavori_throw_through(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  // Its own definition first, else that of the runtime it depends on.
  thrower_new = reinterpret_cast<NewFunction>(::dlsym(handle, "_Znwm"));
  return thrower_new != nullptr;
}
__attribute__((visibility("default"))) void kavori_fail_nth_allocation(std::size_t n) {
  t_countdown = n;
  t_failed = 0;
  t_every = Every::Off;
}
__attribute__((visibility("default"))) void kavori_fail_every_allocation() {
  t_countdown = 0;
  t_failed = 0;
  t_every = Every::Armed;
}
__attribute__((visibility("default"))) int kavori_stop_failing() {
  t_countdown = 0;
  t_every = Every::Off;
  return t_failed;
}
__attribute__((visibility("default"))) void kavori_fail_new_threads() {
  g_doomed_started.store(0);
  g_doomed_failures.store(0);
  g_new_threads_fail.store(true);
  g_new_threads_doomed.store(true);
}
__attribute__((visibility("default"))) std::size_t kavori_restore_new_threads() {
  g_new_threads_doomed.store(false);
  g_new_threads_fail.store(false);
  return g_doomed_failures.load();
}
__attribute__((visibility("default"))) std::size_t kavori_new_threads_started() {
  return g_doomed_started.load();
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*routine)(void*), void* arg) {
  if (real_pthread_create == nullptr) return EAGAIN;
  if (!g_new_threads_doomed.load()) return real_pthread_create(thread, attr, routine, arg);
  // The shim's own record, not an allocation of the program's: it never fails.
  auto* start = static_cast<Start*>(__libc_malloc(sizeof(Start)));
  if (start == nullptr) return EAGAIN;
  *start = Start{routine, arg, true};
  const int rc = real_pthread_create(thread, attr, start_thread, start);
  if (rc != 0) {
    __libc_free(start);
  } else {
    g_doomed_started.fetch_add(1);
  }
  return rc;
}

__attribute__((visibility("default"))) void* malloc(std::size_t n) {
  return malloc_fails_now(__builtin_return_address(0)) ? nullptr : __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size) {
  return malloc_fails_now(__builtin_return_address(0)) ? nullptr : __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n) {
  return malloc_fails_now(__builtin_return_address(0)) ? nullptr : __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* memalign(std::size_t align, std::size_t n) {
  return malloc_fails_now(__builtin_return_address(0)) ? nullptr : __libc_memalign(align, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t align, std::size_t n) {
  return malloc_fails_now(__builtin_return_address(0)) ? nullptr : __libc_memalign(align, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t align,
                                                          std::size_t n) {
  if (malloc_fails_now(__builtin_return_address(0))) return ENOMEM;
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

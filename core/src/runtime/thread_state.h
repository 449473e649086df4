#pragma once
// The per-thread state that a throw needs, made before the work that may throw.
//
// Throwing (std::bad_alloc, the one exception the library raises) needs the C++ runtime's
// per-thread exception state, and the library has thread-local data of its own. In a library
// loaded after start-up (the Python module), thread-local data of the usual kind sits in a
// block that the C library allocates on a thread's first use of it, and when that allocation
// fails it ends the process ("cannot allocate memory for thread-local data"). The builds avoid
// it where the toolchain allows: on ELF the library's thread-local data has the initial-exec
// model, and the module carries the C++ runtime (core/CMakeLists.txt, python/CMakeLists.txt),
// so all of it sits in the static block that each thread gets at its creation, and no thread
// allocates for it afterwards. Where it does not (the sanitizer build keeps the shared
// runtime; mingw-w64 emulates thread-local storage, one allocation per variable on first
// use), every thread that does the library's work makes that state first, while memory may
// still be had: each entry of the Python module, and each thread the library starts
// (spawn_thread), before its body.

namespace kavori {

// Makes the calling thread's exception state and the library's thread-local block exist
// (a no-op after the first call on a thread, one thread-local read). Where they are not in the
// static block, may end the process if memory is already exhausted, as the first use of either
// would.
void touch_thread_state() noexcept;

}  // namespace kavori

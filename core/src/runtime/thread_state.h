#pragma once
// The per-thread state that a throw needs, made before the work that may throw.
//
// Throwing (std::bad_alloc, the one exception the library raises) needs the C++ runtime's
// per-thread exception state. In a library loaded after start-up (the Python module), that
// state and the library's own thread-locals sit in thread-local blocks that the C library
// allocates on a thread's first use of them, and when that allocation fails it ends the
// process ("cannot allocate memory for thread-local data"). A thread whose first throw comes
// from a shortage of memory would die of it instead of reporting it. So every thread that
// does the library's work makes that state first, while memory may still be had: each entry
// of the Python module, and each thread the library starts (spawn_thread), before its body.

namespace kavori {

// Makes the calling thread's exception state and the library's thread-local block exist
// (a no-op after the first call on a thread, one thread-local read). May end the process if
// memory is already exhausted, as the first use of either would.
void touch_thread_state() noexcept;

}  // namespace kavori

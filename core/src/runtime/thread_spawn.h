#pragma once
// Starting a thread without letting an exception escape: the one place where the library
// meets std::thread's constructor, which reports a refused thread by throwing.

#include <thread>

#include "error.h"
#include "runtime/unique_function.h"

namespace kavori {

// Starts a thread running `body`. A thread the platform refuses to create is an I/O error of
// kind Other with the platform's text ("Resource temporarily unavailable (os error 11)").
[[nodiscard]] IoResult<std::thread> spawn_thread(UniqueFunction body);

// Lets the next `after` calls of spawn_thread succeed, then makes `count` calls fail as a
// refused thread would (EAGAIN), so tests can reach the failure paths. Never called by the
// library.
void fail_next_thread_spawns(unsigned count, unsigned after = 0);

}  // namespace kavori

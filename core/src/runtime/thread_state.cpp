#include "runtime/thread_state.h"

#include <exception>

namespace kavori {
namespace {

// Plain and trivially destructible (see util/idle_objects.h on thread_local objects); reading
// it is what makes the library's thread-local block exist.
thread_local bool touched = false;

}  // namespace

void touch_thread_state() noexcept {
  if (touched) return;
  // Reads the exception state (libstdc++: __cxa_get_globals), which makes it exist. The
  // result is used: the function is declared pure, so a call whose result is dropped is
  // dropped with it.
  touched = std::uncaught_exceptions() >= 0;
}

}  // namespace kavori

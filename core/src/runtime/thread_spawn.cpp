#include "runtime/thread_spawn.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "runtime/thread_state.h"

namespace kavori {

namespace {

std::atomic<bool> injecting{false};
std::mutex injection_mutex;
unsigned successes_before_failure = 0;  // guarded by injection_mutex
unsigned failures_to_inject = 0;        // guarded by injection_mutex

bool inject_failure() {
  if (!injecting.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(injection_mutex);
  if (successes_before_failure > 0) {
    --successes_before_failure;
    return false;
  }
  if (failures_to_inject == 0) return false;
  if (--failures_to_inject == 0) injecting.store(false, std::memory_order_relaxed);
  return true;
}

IoError refused(int code) {
  IoError e = os_error(code);
  e.kind = IoErrorKind::Other;
  return e;
}

// The OS code of a thread the system would not start. std::thread reports an errno value
// (EAGAIN); on Windows os_error reads Win32 codes, so there it is the one CreateThread gives
// when it has no room for another thread.
#ifdef _WIN32
constexpr int THREAD_REFUSED = 8;  // ERROR_NOT_ENOUGH_MEMORY
int refused_code(const std::error_code&) { return THREAD_REFUSED; }
#else
constexpr int THREAD_REFUSED = EAGAIN;
int refused_code(const std::error_code& code) { return code.value(); }
#endif

}  // namespace

IoResult<std::thread> spawn_thread(UniqueFunction body) {
  if (inject_failure()) return std::unexpected(refused(THREAD_REFUSED));
  try {
    // The thread's exception state first: its body may meet a shortage of memory.
    return std::thread([body = std::move(body)]() mutable {
      touch_thread_state();
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(refused(refused_code(e.code())));
  }
}

void fail_next_thread_spawns(unsigned count, unsigned after) {
  std::lock_guard lock(injection_mutex);
  successes_before_failure = after;
  failures_to_inject = count;
  injecting.store(count > 0, std::memory_order_relaxed);
}

}  // namespace kavori

/*
 * Tests the Runtime against several requirements. The worker count is read from
 * KAVORI_WORKER_THREADS or from options, with a limit of 4096. block_on runs its closure on the
 * calling thread and sets Runtime::current only while it runs. spawn_blocking starts pool threads
 * on demand, caps them at max_blocking_threads, queues the rest, and ends idle threads after
 * keep_alive. Jobs that throw, cannot get a thread, or are still queued when the runtime is
 * destroyed report "background task failed", and failed allocations or thread starts leave the
 * pool usable. eventually and Gate put a limit on every wait, so a broken runtime fails a test
 * instead of hanging it.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/processors.h"
#include "runtime/thread_spawn.h"
#include "support/alloc_tracker.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `pred`; tests of threads never hang.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  // The deadline is fixed once, so sleep jitter cannot stretch the limit. The predicate is checked
  // before the deadline, so a predicate that is already true returns true even with a zero limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate that jobs wait on until the test opens it (or a timeout passes).
class Gate {
 public:
  // open_ is set under the lock before notifying, so a waiter that is between checking the
  // predicate and blocking cannot miss the wake-up.
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns false if ten seconds pass while the gate is still shut. The predicate also covers
  // spurious wake-ups.
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The streamed error message is only evaluated when the expectation fails, so rt.error() is never
// read from a successful result. On failure this returns null, and callers ASSERT_TRUE on it.
std::unique_ptr<Runtime> make_runtime(RuntimeOptions o) {
  auto rt = Runtime::create(o);
  EXPECT_TRUE(rt.has_value()) << rt.error().message();
  return rt ? std::move(*rt) : nullptr;
}

TEST(Runtime, WorkerCountSetting) {
  struct Case {
    const char* text;
    std::optional<std::size_t> count;
  };
  // Only plain decimal digits are accepted. A sign, whitespace, a trailing letter, zero or empty
  // text gives no count. Values past size_t saturate to its maximum instead of being rejected,
  // which lets Runtime::create report them with their text (see the next test).
  const Case cases[] = {
      {"4", 4},
      {"1", 1},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-2", std::nullopt},
      {" 4", std::nullopt},
      {"4x", std::nullopt},
      {"9999999999999999999", std::size_t{9999999999999999999u}},
      {"99999999999999999999", std::numeric_limits<std::size_t>::max()},
      {"4096", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_worker_threads(c.text), c.count);
  }

  const std::size_t available = available_processors();
  EXPECT_GE(available, 1u);
  // hardware_concurrency may report 0, hence the max with 1.
  EXPECT_LE(available, std::max(1u, std::thread::hardware_concurrency()));
  // The variable is what Runtime::create() uses when it gets no options.
  testing::set_env("KAVORI_WORKER_THREADS", "3");
  EXPECT_EQ(default_worker_threads(), 3u);
  auto rt = Runtime::create();
  ASSERT_OK(rt);
  EXPECT_EQ((*rt)->worker_count(), 3u);
  // Text that does not parse falls back to the processor count, the same as an unset variable.
  testing::set_env("KAVORI_WORKER_THREADS", "zero");
  EXPECT_EQ(default_worker_threads(), available);
  testing::set_env("KAVORI_WORKER_THREADS", nullptr);
  EXPECT_EQ(default_worker_threads(), available);
}

TEST(Runtime, TooManyWorkersFailTheCreation) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message repeats the raw text, including values that saturated when parsed.
  const Case cases[] = {
      {"4097", "IO error: KAVORI_WORKER_THREADS=4097 asks for more than 4096 worker threads"},
      {"9999999999999999999",
       "IO error: KAVORI_WORKER_THREADS=9999999999999999999 asks for more than 4096 worker "
       "threads"},
      {"123456789012345678901234567890",
       "IO error: KAVORI_WORKER_THREADS=123456789012345678901234567890 asks for more than "
       "4096 worker threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::set_env("KAVORI_WORKER_THREADS", c.text);
    auto rt = Runtime::create();
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().message(), c.message);
  }
  testing::set_env("KAVORI_WORKER_THREADS", nullptr);
  // The variable is cleared first, so only the explicit option triggers this error, which has its
  // own wording.
  auto explicit_count = Runtime::create({.worker_threads = MAX_WORKER_THREADS + 1});
  ASSERT_FALSE(explicit_count.has_value());
  EXPECT_EQ(explicit_count.error().message(),
            "IO error: 4097 worker threads asked for, more than 4096");
}

TEST(Runtime, BlockOnRunsOnTheCallingThread) {
  auto rt = make_runtime({.worker_threads = 2});
  ASSERT_TRUE(rt);
  EXPECT_EQ(Runtime::current(), nullptr);
  const auto caller = std::this_thread::get_id();
  // The result is move-only, so block_on must move the closure's value out to the caller.
  auto r = rt->block_on([&]() -> Result<std::unique_ptr<int>> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(Runtime::current(), rt.get());
    return std::make_unique<int>(7);
  });
  ASSERT_OK(r);
  EXPECT_EQ(**r, 7);
  EXPECT_EQ(Runtime::current(), nullptr);
  // Nothing of it needed the pool.
  EXPECT_EQ(rt->blocking_thread_count(), 0u);
}

TEST(Runtime, SpawnBlockingRunsJobsOnPoolThreads) {
  auto rt = make_runtime({.worker_threads = 1});
  ASSERT_TRUE(rt);
  const auto caller = std::this_thread::get_id();
  auto h = rt->spawn_blocking([caller] { return std::this_thread::get_id() != caller; });
  auto on_other = h.wait();
  ASSERT_OK(on_other);
  EXPECT_TRUE(*on_other);

  std::atomic<int> ran{0};
  auto v = rt->spawn_blocking([&ran] { ran++; });
  EXPECT_OK(v.wait());
  EXPECT_EQ(ran.load(), 1);

  // Eight jobs that only finish once all eight run at once: threads start on demand.
  std::latch all(8);
  std::vector<BlockingHandle<bool>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(rt->spawn_blocking([&all] {
      all.count_down();
      return eventually([&] { return all.try_wait(); });
    }));
  }
  for (auto& hh : handles) {
    auto r = hh.wait();
    ASSERT_OK(r);
    EXPECT_TRUE(*r);
  }
  EXPECT_GE(rt->blocking_thread_count(), 8u);
}

TEST(Runtime, FailedAllocationInSpawnBlockingLeavesThePoolAsItWas) {
  // Each round uses a fresh runtime and makes the n-th allocation fail. The loop stops at the
  // first n where no allocation failed, which means every allocation inside spawn_blocking has
  // been tried as the failing one.
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    auto rt = make_runtime({.worker_threads = 1, .keep_alive = 1ms});
    ASSERT_TRUE(rt);
    // A pool thread that ran a job and ended: the pool has yet to join it.
    ASSERT_OK(rt->spawn_blocking([] {}).wait());
    // A count of zero means the thread left after its 1ms keep_alive.
    ASSERT_TRUE(eventually([&] { return rt->blocking_thread_count() == 0; }));

    std::atomic<int> ran{0};
    std::optional<BlockingHandle<int>> handle;
    fail_nth_allocation(n);
    try {
      // bad_alloc may escape spawn_blocking. It is caught so the pool can still be checked
      // afterwards, and handle then stays empty.
      handle.emplace(rt->spawn_blocking([&ran] { return ++ran; }));
    } catch (const std::bad_alloc&) {
    }
    const bool failed = stop_failing();
    // When spawn_blocking returned despite a failed allocation, the job must still run, and
    // exactly once.
    if (handle) {
      auto r = handle->wait();
      ASSERT_OK(r);
      EXPECT_EQ(*r, 1);
    } else {
      // The pool serves the next job; the one it failed to take never runs.
      auto r = rt->spawn_blocking([] { return 8; }).wait();
      ASSERT_OK(r);
      EXPECT_EQ(*r, 8);
      // Destroying the runtime ends its pool, so ran is final when it is read.
      rt.reset();
      EXPECT_EQ(ran.load(), 0);
    }
    if (!failed) break;
  }
}

TEST(Runtime, BlockingPoolIsBoundedAndQueues) {
  auto rt = make_runtime({.worker_threads = 1, .max_blocking_threads = 3});
  ASSERT_TRUE(rt);
  Gate gate;
  std::atomic<int> running{0}, peak{0};
  std::vector<BlockingHandle<int>> handles;
  // With the cap of three, three jobs block on the gate and seven wait in the queue.
  for (int i = 0; i < 10; ++i) {
    handles.push_back(rt->spawn_blocking([&, i] {
      int now = ++running;
      int p = peak.load();
      // compare_exchange_weak reloads p on failure. The loop ends once now is stored or another
      // job has stored a higher peak.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      gate.wait();
      --running;
      return i;
    }));
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  // Exactly three threads show that no fourth one was started for the queued jobs.
  EXPECT_EQ(rt->blocking_thread_count(), 3u);
  gate.open();
  for (int i = 0; i < 10; ++i) {
    auto r = handles[static_cast<std::size_t>(i)].wait();
    ASSERT_OK(r);
    EXPECT_EQ(*r, i);
  }
  // The peak stays at three even after the queue drains, so the cap held throughout.
  EXPECT_EQ(peak.load(), 3);
}

TEST(Runtime, IdleBlockingThreadsEndAfterKeepAlive) {
  auto rt = make_runtime({.worker_threads = 1, .keep_alive = 30ms});
  ASSERT_TRUE(rt);
  EXPECT_OK(rt->spawn_blocking([] { return 1; }).wait());
  EXPECT_TRUE(eventually([&] { return rt->blocking_thread_count() == 0; }));
  // A later job starts a thread again.
  auto again = rt->spawn_blocking([] { return 2; }).wait();
  ASSERT_OK(again);
  EXPECT_EQ(*again, 2);
}

TEST(Runtime, LostJobsReportBackgroundTaskFailed) {
  // Generic, so it accepts a BlockingHandle of any result type.
  auto expect_lost = [](auto&& handle) {
    auto r = handle.wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
    EXPECT_EQ(r.error().message, "background task failed");
  };
  auto rt = make_runtime({.worker_threads = 1, .max_blocking_threads = 1});
  ASSERT_TRUE(rt);
  SCOPED_TRACE("a job that throws");
  expect_lost(rt->spawn_blocking([]() -> int { throw std::runtime_error("boom"); }));
  // The pool thread survived it.
  EXPECT_OK(rt->spawn_blocking([] { return 0; }).wait());

  SCOPED_TRACE("no thread can be started");
  auto fresh = make_runtime({.worker_threads = 1});
  ASSERT_TRUE(fresh);
  // Only the next thread start is refused. The job that needed it is lost, and the spawn after it
  // must succeed.
  fail_next_thread_spawns(1);
  expect_lost(fresh->spawn_blocking([] { return 0; }));
  EXPECT_OK(fresh->spawn_blocking([] { return 0; }).wait());

  SCOPED_TRACE("queued when the runtime is destroyed");
  Gate gate;
  std::atomic<bool> started{false};
  // This runtime allows a single blocking thread, so this job takes it and the next one can only
  // queue.
  auto busy = rt->spawn_blocking([&gate, &started] {
    started = true;
    return gate.wait();
  });
  // Only a job the pool thread has already taken is sure to run to its end.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto queued = rt->spawn_blocking([] { return 0; });
  // The destructor waits for the running job, which waits on the gate. It runs on another thread
  // so this one stays free to open the gate.
  std::thread destroyer([&rt] { rt.reset(); });
  // The queued job is finished before the gate opens, so destruction fails queued jobs before it
  // waits for the running one.
  ASSERT_TRUE(eventually([&] { return queued.is_finished(); }));
  gate.open();
  destroyer.join();
  expect_lost(queued);
  auto b = busy.wait();  // a running job finishes before the runtime is gone
  ASSERT_OK(b);
  EXPECT_TRUE(*b);
}

TEST(Runtime, CreationFailureIsAnError) {
  fail_next_thread_spawns(1, 2);  // the third worker is refused; the first two are stopped
  auto rt = Runtime::create({.worker_threads = 4});
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().message(), "IO error: " + testing::refused_thread_text());
  ASSERT_NE(rt.error().io_error(), nullptr);
  EXPECT_EQ(rt.error().io_error()->kind, IoErrorKind::Other);
  // Nothing was left behind, and the next attempt succeeds.
  auto next = Runtime::create({.worker_threads = 4});
  ASSERT_OK(next);
  EXPECT_EQ((*next)->worker_count(), 4u);
}

}  // namespace
}  // namespace kavori

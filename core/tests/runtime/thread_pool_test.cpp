#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/processors.h"
#include "runtime/thread_spawn.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, CreatesParkedThreadsAndJoinsThem) {
  for (std::size_t n : {1u, 4u}) {
    SCOPED_TRACE(n);
    auto pool = ThreadPool::create(n);
    ASSERT_OK(pool);
    EXPECT_EQ((*pool)->num_threads(), n);
  }  // destroyed with no work: every thread stops
  auto all = ThreadPool::create(0);
  ASSERT_OK(all);
  EXPECT_EQ((*all)->num_threads(), available_processors());
}

TEST(ThreadPool, RunsEveryJobAndStealsFromABusyThread) {
  std::atomic<int> ran{0};
  {
    auto pool = ThreadPool::create(2);
    ASSERT_OK(pool);
    // The first job holds one thread until the other has run the rest, whichever queue
    // they were put on.
    std::mutex m;
    std::condition_variable cv;
    bool held_until_done = false;
    (*pool)->spawn([&] {
      std::unique_lock lock(m);
      held_until_done = cv.wait_for(lock, 10s, [&] { return ran.load() >= 9; });
    });
    for (int i = 0; i < 9; ++i) {
      (*pool)->spawn([&] {
        std::lock_guard lock(m);
        ++ran;
        cv.notify_all();
      });
    }
    (*pool)->spawn([] { throw 1; });  // dropped; its thread goes on
    for (int i = 0; i < 40; ++i) (*pool)->spawn([&] { ++ran; });
    // The destructor runs what is still queued before it joins.
    pool->reset();
    EXPECT_TRUE(held_until_done);
  }
  EXPECT_EQ(ran.load(), 49);
}

TEST(ThreadPool, ThreadThatCannotStartFailsTheBuild) {
  fail_next_thread_spawns(1, 2);
  auto pool = ThreadPool::create(4);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(), "IO error: " + testing::refused_thread_text());
  ASSERT_NE(pool.error().io_error(), nullptr);
  EXPECT_EQ(pool.error().io_error()->kind, IoErrorKind::Other);
  auto next = ThreadPool::create(4);
  ASSERT_OK(next);
}

}  // namespace
}  // namespace kavori

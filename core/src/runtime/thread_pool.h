#pragma once
// Off the read path: held by every Index (Index::thread_pool()); no query reaches it.
// ThreadPool: the work-stealing pool that every opened index owns. Each thread has its own
// queue; a thread takes work from the front of its own queue and, when that is empty,
// steals from the back of another's. Nothing in the system submits work to it: its threads
// park from creation until the pool is destroyed, which stops and joins them.
//
// Thread-safety: spawn may be called from any thread; the destructor must not run on one
// of the pool's own threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "error.h"
#include "runtime/unique_function.h"

namespace kavori {

class ThreadPool {
 public:
  using Job = UniqueFunction;

  // `num_threads` threads (0: one per logical processor). A thread that cannot be started
  // fails the build with Error::Io of kind Other carrying the platform's text; the threads
  // already started are stopped and joined.
  [[nodiscard]] static Result<std::unique_ptr<ThreadPool>> create(std::size_t num_threads);

  // Runs the jobs still queued, then stops and joins every thread.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job on one thread's queue (round robin); an idle thread runs or steals it. A job
  // that throws is dropped; the thread goes on.
  void spawn(Job job);
  [[nodiscard]] std::size_t num_threads() const { return threads_.size(); }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<Job> jobs;  // guarded by mutex
  };

  ThreadPool() = default;
  void run(std::size_t index);
  Job take(std::size_t index);
  void stop();

  std::vector<std::unique_ptr<Queue>> queues_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::mutex park_mutex_;
  std::condition_variable park_cv_;
  std::size_t pending_ = 0;  // guarded by park_mutex_: queued jobs not yet claimed
  bool stopping_ = false;    // guarded by park_mutex_
};

}  // namespace kavori

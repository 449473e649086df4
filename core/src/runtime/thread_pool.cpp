#include "runtime/thread_pool.h"

#include "runtime/processors.h"
#include "runtime/thread_spawn.h"

namespace kavori {

Result<std::unique_ptr<ThreadPool>> ThreadPool::create(std::size_t num_threads) {
  if (num_threads == 0) num_threads = available_processors();
  std::unique_ptr<ThreadPool> pool(new ThreadPool());  // private constructor
  // Every queue exists before the first thread can look for work to steal.
  for (std::size_t i = 0; i < num_threads; ++i) pool->queues_.push_back(std::make_unique<Queue>());
  pool->threads_.reserve(num_threads);
  for (std::size_t i = 0; i < num_threads; ++i) {
    ThreadPool* self = pool.get();
    auto t = spawn_thread([self, i] { self->run(i); });
    if (!t) return std::unexpected(Error(std::move(t).error()));  // ~ThreadPool joins the rest
    pool->threads_.push_back(std::move(*t));
  }
  return pool;
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  {
    std::lock_guard lock(park_mutex_);
    stopping_ = true;
  }
  park_cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void ThreadPool::spawn(Job job) {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % queues_.size();
  {
    std::lock_guard lock(queues_[i]->mutex);
    queues_[i]->jobs.push_back(std::move(job));
  }
  {
    std::lock_guard lock(park_mutex_);
    ++pending_;
  }
  park_cv_.notify_one();
}

ThreadPool::Job ThreadPool::take(std::size_t index) {
  // A claim is only made for a job already queued, so some queue holds one for it.
  for (;;) {
    for (std::size_t k = 0; k < queues_.size(); ++k) {
      Queue& q = *queues_[(index + k) % queues_.size()];
      std::lock_guard lock(q.mutex);
      if (q.jobs.empty()) continue;
      Job job;
      if (k == 0) {
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
      } else {
        job = std::move(q.jobs.back());
        q.jobs.pop_back();
      }
      return job;
    }
    std::this_thread::yield();
  }
}

void ThreadPool::run(std::size_t index) {
  for (;;) {
    {
      std::unique_lock lock(park_mutex_);
      park_cv_.wait(lock, [this] { return stopping_ || pending_ > 0; });
      if (pending_ == 0) return;  // stopping, and nothing left to run
      --pending_;
    }
    Job job = take(index);
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace kavori

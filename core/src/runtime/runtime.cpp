#include "runtime/runtime.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "runtime/processors.h"
#include "runtime/thread_spawn.h"

namespace kavori {

std::optional<std::size_t> parse_worker_threads(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::size_t n = 0;
  const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
  if (r.ec == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
  if (r.ec != std::errc() || n == 0) return std::nullopt;
  return n;
}

Result<std::size_t> default_worker_threads() {
  if (const char* env = std::getenv("KAVORI_WORKER_THREADS")) {
    if (auto n = parse_worker_threads(env)) {
      if (*n > MAX_WORKER_THREADS) {
        return std::unexpected(Error(
            invalid_input("KAVORI_WORKER_THREADS=" + std::string(env) + " asks for more than " +
                          std::to_string(MAX_WORKER_THREADS) + " worker threads")));
      }
      return *n;
    }
  }
  return available_processors();
}

namespace detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  // What allocates comes before the first change, or is undone: a failed allocation ends
  // the call with the pool as it was (and the job dropped).
  Job dropped;  // a job that cannot run is destroyed outside the lock
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) {
      dropped = std::move(job);
    } else if (idle_ > 0) {
      queue_.push_back(std::move(job));
      --idle_;
      ++notified_;
      work_cv_.notify_one();
    } else {
      // The list node and the body of the thread that may start, made before anything
      // changes. The new thread's first step takes mutex_, so its node is in live_ and its
      // handle in place before it runs.
      std::list<std::thread> node;
      Job body;
      const bool start = threads_ < max_threads_;
      if (start) {
        node.emplace_back();
        body = [this, self = node.begin()] { run(self); };
      }
      queue_.push_back(std::move(job));
      // Takes the job off the queue again unless disarmed: when the thread cannot be
      // started for want of memory, and when no thread exists to ever run it.
      struct Unqueue {
        std::deque<Job>& queue;
        Job& out;
        bool armed = true;
        ~Unqueue() {
          if (!armed) return;
          out = std::move(queue.back());
          queue.pop_back();
        }
      } unqueue{queue_, dropped};
      if (start) {
        auto t = spawn_thread(std::move(body));
        if (t) {
          node.front() = std::move(*t);
          live_.splice(live_.end(), node);
          ++threads_;
        }
      }
      // With no thread at all the job would wait forever: it is lost instead. Otherwise a
      // busy thread takes it when done.
      unqueue.armed = threads_ == 0;
    }
    ended.swap(exited_);
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // A job is user code: one that throws is lost (its waiter hears so), never the thread.
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // completes or loses the job before the lock is taken again
      lock.lock();
    }
    if (shutdown_) break;
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + keep_alive_;
    bool claimed = false;
    for (;;) {
      if (notified_ > 0) {  // a submitter claimed an idle thread and took it off idle_
        --notified_;
        claimed = true;
        break;
      }
      if (shutdown_) break;
      if (work_cv_.wait_until(lock, deadline) == std::cv_status::timeout && notified_ == 0) break;
    }
    if (!claimed) {
      --idle_;
      break;
    }
  }
  --threads_;
  exited_.splice(exited_.end(), live_, self);  // moves the node: nothing to allocate
  exit_cv_.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    dropped.swap(queue_);
  }
  work_cv_.notify_all();
  dropped.clear();  // their waiters learn the jobs are lost
  std::list<std::thread> ended;
  {
    std::unique_lock lock(mutex_);
    exit_cv_.wait(lock, [this] { return threads_ == 0; });
    ended.swap(exited_);
  }
  for (auto& t : ended) t.join();
}

}  // namespace detail

namespace {
thread_local Runtime* current_runtime = nullptr;
}  // namespace

Runtime::Enter::Enter(Runtime* rt) : previous_(current_runtime) { current_runtime = rt; }
Runtime::Enter::~Enter() { current_runtime = previous_; }

Runtime* Runtime::current() { return current_runtime; }

Runtime::Runtime(const RuntimeOptions& options)
    : pool_(options.max_blocking_threads, options.keep_alive) {}

Runtime::~Runtime() {
  stop_workers();
  pool_.shutdown();
}

void Runtime::stop_workers() {
  {
    std::lock_guard lock(worker_mutex_);
    stopping_ = true;
  }
  worker_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

Result<std::unique_ptr<Runtime>> Runtime::create() { return create(RuntimeOptions{}); }

Result<std::unique_ptr<Runtime>> Runtime::create(const RuntimeOptions& options) {
  std::size_t n = options.worker_threads;
  if (n == 0) {
    KV_ASSIGN_OR_RETURN(n, default_worker_threads());
  } else if (n > MAX_WORKER_THREADS) {
    return std::unexpected(Error(invalid_input(std::to_string(n) + " worker threads asked for, " +
                                               "more than " + std::to_string(MAX_WORKER_THREADS))));
  }
  std::unique_ptr<Runtime> rt(new Runtime(options));  // private constructor
  rt->workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Runtime* self = rt.get();
    auto t = spawn_thread([self] {
      // Workers are given no tasks: they park until the runtime stops.
      std::unique_lock lock(self->worker_mutex_);
      self->worker_cv_.wait(lock, [self] { return self->stopping_; });
    });
    if (!t) return std::unexpected(Error(std::move(t).error()));  // ~Runtime stops the rest
    rt->workers_.push_back(std::move(*t));
  }
  return rt;
}

}  // namespace kavori

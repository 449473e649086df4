#pragma once
// Off the read path: the blocking pool, held by the module's one Runtime; no query reaches it.
// Runtime: the process-wide execution environment that the Python module owns (one for the
// whole process, created on first use and never torn down there). The core library creates
// none itself.
//
// It has two parts:
//   - worker threads, one per logical processor this process may run on (its CPU affinity
//     and CPU quota, see available_processors) unless KAVORI_WORKER_THREADS holds a positive
//     integer. Nothing in the system hands them work: they are started with the runtime and
//     park until it is destroyed.
//   - a pool for blocking jobs of at most 512 threads (by default). A thread starts when a
//     job finds no idle one, and ends after it has been idle for the keep-alive (10 s by
//     default).
//
// Bodies run synchronously on the calling thread (block_on), and the file operations they
// make run there too, through the file-access layer: a hand-off to a pool thread and back
// measured about 45 us against 13 us for the 4 KiB read it would carry. spawn_blocking is
// the one switch that would move a job onto the pool.
//
// Thread-safety: every member may be called from any thread, except that the destructor must
// not run on one of the runtime's own threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "runtime/unique_function.h"

namespace kavori {

// The most worker threads a runtime starts; asking for more fails its creation.
inline constexpr std::size_t MAX_WORKER_THREADS = 4096;

struct RuntimeOptions {
  // 0: KAVORI_WORKER_THREADS when it holds a positive integer, else available_processors().
  std::size_t worker_threads = 0;
  std::size_t max_blocking_threads = 512;  // 0 behaves as 1
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
};

// The worker count that `value` (the text of KAVORI_WORKER_THREADS) asks for: a positive
// decimal integer (one too large for size_t reads as SIZE_MAX), else nothing.
[[nodiscard]] std::optional<std::size_t> parse_worker_threads(std::string_view value);
// The worker count of RuntimeOptions{}.worker_threads == 0. An override above
// MAX_WORKER_THREADS is an error (Error::Io, kind InvalidInput): "KAVORI_WORKER_THREADS={}
// asks for more than 4096 worker threads".
[[nodiscard]] Result<std::size_t> default_worker_threads();

namespace detail {

// The shared state of one blocking job: filled by the job, or marked lost when the job is
// dropped without having run to the end.
template <class T>
class JobState {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  void finish(std::optional<Value> value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      done_ = true;
    }
    cv_.notify_all();
  }
  std::optional<Value> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    return std::move(value_);
  }
  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Value> value_;  // guarded by mutex_
  bool done_ = false;           // guarded by mutex_
};

// Travels with the job; whichever way the job ends, the waiter learns of it.
template <class T>
class JobCompleter {
 public:
  explicit JobCompleter(std::shared_ptr<JobState<T>> state) : state_(std::move(state)) {}
  JobCompleter(JobCompleter&&) noexcept = default;
  JobCompleter& operator=(JobCompleter&&) = delete;
  JobCompleter(const JobCompleter&) = delete;
  ~JobCompleter() {
    if (state_) state_->finish(std::nullopt);  // dropped unfinished: lost
  }
  void complete(typename JobState<T>::Value v) {
    state_->finish(std::move(v));
    state_.reset();
  }

 private:
  std::shared_ptr<JobState<T>> state_;
};

// Threads for blocking jobs, started on demand up to a bound, ended after an idle keep-alive.
class BlockingPool {
 public:
  using Job = UniqueFunction;
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job. It runs on an idle thread, on a new one while there are fewer than the
  // bound, or else when a thread frees up. A job that can never run (the pool is shutting
  // down, or no thread exists and none can be started) is dropped.
  void submit(Job job);
  // Threads alive, busy or idle.
  [[nodiscard]] std::size_t thread_count() const;
  // Drops queued jobs, waits for running ones, and joins every thread.
  void shutdown();

 private:
  void run(std::list<std::thread>::iterator self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<Job> queue_;          // guarded by mutex_
  std::list<std::thread> live_;    // guarded by mutex_
  std::list<std::thread> exited_;  // guarded by mutex_: ended, not yet joined
  std::size_t threads_ = 0;        // guarded by mutex_
  std::size_t idle_ = 0;           // guarded by mutex_: waiting and not yet claimed
  std::size_t notified_ = 0;       // guarded by mutex_: wake-ups handed out, not yet taken
  bool shutdown_ = false;          // guarded by mutex_
};

}  // namespace detail

// The result of a job handed to the blocking pool.
template <class T>
class BlockingHandle {
 public:
  explicit BlockingHandle(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}

  // Waits for the job and yields its result, or kind Other "background task failed" when
  // the job ended without one (it was dropped, or it failed by throwing). Call once.
  [[nodiscard]] IoResult<T> wait() {
    auto v = state_->take();
    if (!v) return std::unexpected(other_error("background task failed"));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*v);
    }
  }
  [[nodiscard]] bool is_finished() const { return state_->done(); }

 private:
  std::shared_ptr<detail::JobState<T>> state_;
};

class Runtime {
 public:
  // Starts the worker threads. A thread that cannot be started fails the creation with
  // Error::Io of kind Other carrying the platform's text; the threads already started are
  // stopped again. More than MAX_WORKER_THREADS workers (asked for by `options` or the
  // environment) fail it with Error::Io of kind InvalidInput before any thread starts.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> create();
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(const RuntimeOptions& options);

  // Stops the workers, drops blocking jobs not yet started, waits for running ones.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `body` to completion on the calling thread and returns what it returns; during the
  // call, current() on this thread is this runtime.
  template <class F>
  decltype(auto) block_on(F&& body) {
    Enter enter(this);
    return std::forward<F>(body)();
  }

  // Hands `job` to the blocking pool; the handle's wait() yields its result.
  template <class F>
  [[nodiscard]] BlockingHandle<std::invoke_result_t<F&>> spawn_blocking(F job) {
    using T = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JobState<T>>();
    pool_.submit([completer = detail::JobCompleter<T>(state), job = std::move(job)]() mutable {
      if constexpr (std::is_void_v<T>) {
        job();
        completer.complete(std::monostate{});
      } else {
        completer.complete(job());
      }
    });
    return BlockingHandle<T>(std::move(state));
  }

  [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }
  [[nodiscard]] std::size_t blocking_thread_count() const { return pool_.thread_count(); }

  // The runtime whose block_on is running on this thread, else nullptr.
  [[nodiscard]] static Runtime* current();

 private:
  explicit Runtime(const RuntimeOptions& options);
  void stop_workers();

  class Enter {
   public:
    explicit Enter(Runtime* rt);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Runtime* previous_;
  };

  detail::BlockingPool pool_;
  std::vector<std::thread> workers_;
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  bool stopping_ = false;  // guarded by worker_mutex_
};

}  // namespace kavori

#include "directories/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "directories/file_access_hooks.h"
#ifdef __linux__
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "directories/directory.h"
#include "support/alloc_tracker.h"
#include "support/test_util.h"

namespace kavori {
namespace {

namespace fs = std::filesystem;

// Runs `op` on a thread, so that an open that would hang fails the test instead of holding
// it; gives its error, or the empty text when it succeeded.
std::string error_of_or_fail(const std::string& path, std::function<IoStatus()> op) {
  auto pending = std::async(std::launch::async, std::move(op));
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << path << " blocks";
    // Let it end: a FIFO opened for reading gives end of input once a writer came and went.
    const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  const IoStatus r = pending.get();
  if (r) return "";
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput) << r.error().message;
  return std::string(r.error().message.view());
}

// A Unix socket bound at `path`, left open while the object lives.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
    path.copy(addr.sun_path, path.size());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  [[nodiscard]] bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Sees every open of one file (through any name, by any process) while it lives: an inotify
// watch, whose events are queued by the open itself, so reading them after a call tells
// whether the call opened the file. Linux only; elsewhere it sees nothing.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) {
#ifdef __linux__
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
#else
    (void)path;
#endif
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  [[nodiscard]] bool watching() const { return fd_ >= 0; }
  // The opens seen since the last call.
  [[nodiscard]] int opens() {
    int n = 0;
#ifdef __linux__
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_OPEN) != 0) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
#endif
    return n;
  }

 private:
  int fd_ = -1;
};

// Every way the layer opens a file (a whole-file read, a held handle, a one-off ranged read,
// the identity by path, and the directory's lazy open on top) refuses at once what is not a
// regular file, naming what it is, and never opens it: a device's driver is not asked to open,
// a FIFO never has a reader, not even for a moment (the watch sees no open).
TEST(FileAccess, EveryOpenRefusesWhatIsNotARegularFile) {
  testing::TempDir tmp;
  const std::string fifo = (tmp.path() / "seg.post").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = (tmp.path() / "sub").string();
  fs::create_directory(dir);
  const std::string zero_link = (tmp.path() / "seg.meta").string();
  const std::string random_link = (tmp.path() / "codebook.bin").string();
  fs::create_symlink("/dev/zero", zero_link);
  fs::create_symlink("/dev/urandom", random_link);
  const std::string fifo_link = (tmp.path() / "link").string();
  fs::create_symlink(fifo, fifo_link);
  const std::string socket = (tmp.path() / "seg.store").string();
  BoundSocket bound(socket);
  ASSERT_TRUE(bound.bound()) << socket;

  struct Case {
    std::string path;
    const char* what;
    bool watch = false;  // whether to watch for opens: a file of the test's own (any process
                         // may open /dev/zero meanwhile)
  };
  std::vector<Case> cases = {
      {fifo, "a FIFO", true},
      {fifo_link, "a FIFO", true},
      {dir, "a directory", true},
      {"/dev/zero", "a character device"},
      {zero_link, "a character device"},
      {random_link, "a character device"},
      {socket, "a socket"},
  };
  // Device nodes of the test's own, where it may make them (as root): the null device under a
  // segment file's name, and a link to it.
  const std::string device = (tmp.path() / "seg.terms").string();
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    const std::string device_link = (tmp.path() / "centroids.bin").string();
    fs::create_symlink(device, device_link);
    cases.push_back({device, "a character device", true});
    cases.push_back({device_link, "a character device", true});
  }
  using Op = std::function<IoStatus(const std::string&)>;
  const std::pair<const char*, Op> ops[] = {
      {"read_whole",
       [](const std::string& p) -> IoStatus {
         KV_TRY(file_access::read_whole(p));
         return {};
       }},
      {"FileHandle::open",
       [](const std::string& p) -> IoStatus {
         KV_TRY(file_access::FileHandle::open(p));
         return {};
       }},
      {"read_range_into",
       [](const std::string& p) {
         std::uint8_t byte;
         return file_access::read_range_into(p, 0, std::span(&byte, 1));
       }},
      {"file_identity",
       [](const std::string& p) -> IoStatus {
         KV_TRY(file_access::file_identity(p));
         return {};
       }},
      {"open_lazy",
       [](const std::string& p) -> IoStatus {
         KV_TRY(FsDirectory("").open_lazy(p));
         return {};
       }},
  };
  for (const auto& c : cases) {
    if (!fs::exists(fs::symlink_status(c.path)) || !fs::exists(c.path)) {
      GTEST_SKIP() << c.path << " is missing on this machine";
    }
    std::optional<OpenWatch> watch;
    if (c.watch) watch.emplace(c.path);
#ifdef __linux__
    if (watch) {
      ASSERT_TRUE(watch->watching()) << c.path;
    }
#endif
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(name) + " " + c.path);
      EXPECT_EQ(error_of_or_fail(c.path, [&] { return op(c.path); }),
                c.path + " is " + c.what + ", not a regular file");
      if (watch) {
        EXPECT_EQ(watch->opens(), 0);
      }
    }
  }
}

TEST(FileAccess, ReadWholeReadsRegularFilesAndLinksToThem) {
  testing::TempDir tmp;
  const std::string path = (tmp.path() / "f").string();
  const std::string text(70000, 'k');
  std::ofstream(path, std::ios::binary) << text;
  const std::string link = (tmp.path() / "l").string();
  fs::create_symlink(path, link);
  for (const auto& p : {path, link}) {
    auto r = file_access::read_whole(p);
    ASSERT_OK(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), text);
  }
}

// A sparse file: its size without the disk space.
void make_sparse(const std::string& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// A file over the whole-file limit is refused from its size alone: nothing near its size is
// allocated. With the limit lowered, a file of exactly the limit is read and one byte more
// refused.
TEST(FileAccess, WholeFileReadsAreBounded) {
  testing::TempDir tmp;
  const std::string big = (tmp.path() / "schema.json").string();
  make_sparse(big, file_access::WHOLE_FILE_LIMIT + 1);
  g_largest = 0;
  g_track = true;
  auto refused = file_access::read_whole(big);
  g_track = false;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message,
            big + " exceeds the limit of 268435456 bytes for a whole-file read");
  EXPECT_LT(g_largest.load(), std::size_t{1} << 16);

  const std::string at = (tmp.path() / "at").string();
  const std::string over = (tmp.path() / "over").string();
  std::ofstream(at, std::ios::binary) << std::string(1000, 'a');
  std::ofstream(over, std::ios::binary) << std::string(1001, 'b');
  file_access::set_whole_file_limit(1000);
  auto exactly = file_access::read_whole(at);
  auto one_more = file_access::read_whole(over);
  file_access::set_whole_file_limit(file_access::WHOLE_FILE_LIMIT);
  ASSERT_OK(exactly);
  EXPECT_EQ(exactly->size(), 1000u);
  ASSERT_FALSE(one_more.has_value());
  EXPECT_EQ(one_more.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(one_more.error().message,
            over + " exceeds the limit of 1000 bytes for a whole-file read");
}

// The ranged reads, held and one-off, end alike: the bytes asked for, "early eof" for a range
// that passes the file's end, the OS's invalid argument for an offset no file can have, and
// nothing at all for an empty range anywhere. A handle that holds no file reads nothing.
TEST(FileAccess, RangedReadsEndAlike) {
  testing::TempDir tmp;
  const std::string path = (tmp.path() / "seg.store").string();
  std::string text(5000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(path, std::ios::binary) << text;
  auto held = file_access::FileHandle::open(path);
  ASSERT_OK(held);
  constexpr std::uint64_t END = 5000;
  constexpr std::uint64_t FAR = ~std::uint64_t{0} - 3;
  struct Case {
    std::uint64_t start;
    std::size_t len;
    const char* error;  // null: the bytes; else the error's text, or "EINVAL" for its code
  };
  const Case cases[] = {
      {0, 5000, nullptr},    {4990, 10, nullptr},
      {123, 1, nullptr},     {END, 0, nullptr},
      {FAR, 0, nullptr},     {4995, 10, "early eof"},
      {END, 1, "early eof"}, {END + 100, 10, "early eof"},
      {FAR, 10, "EINVAL"},
  };
  const auto expected = [&](const Case& c) {
    return std::vector<std::uint8_t>(text.begin() + static_cast<std::ptrdiff_t>(c.start),
                                     text.begin() + static_cast<std::ptrdiff_t>(c.start + c.len));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "+" << c.len);
    std::vector<std::uint8_t> by_handle(c.len), by_path(c.len);
    const IoStatus reads[] = {
        held->read_exact_at(c.start, by_handle),
        file_access::read_range_into(path, held->identity(), c.start, by_path)};
    for (const IoStatus& r : reads) {
      if (c.error == nullptr) {
        ASSERT_OK(r);
      } else if (std::string_view(c.error) == "EINVAL") {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().os_code, EINVAL);
        EXPECT_EQ(r.error().kind, IoErrorKind::Other);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
        EXPECT_EQ(r.error().message, c.error);
      }
    }
    if (c.error == nullptr && c.len > 0) {
      EXPECT_EQ(by_handle, expected(c));
      EXPECT_EQ(by_path, expected(c));
    }
  }
  file_access::FileHandle none;
  std::uint8_t byte = 0;
  auto r = none.read_exact_at(0, std::span(&byte, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, EBADF);
}

// Runs `body` in a child process and expects it to exit with 0; `body` returns the exit code.
void in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(body());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Held handles take at most half of RLIMIT_NOFILE, however many threads open at once: the
// budget is taken before each open, and given back when the open fails or the handle goes.
TEST(FileAccess, HeldHandlesNeverPassTheBudget) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd to count descriptors in";
  testing::TempDir tmp;
  const std::string file = (tmp.path() / "seg.terms").string();
  std::ofstream(file, std::ios::binary) << "terms";
  const std::string missing = (tmp.path() / "missing").string();
  in_child([&] {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    limit.rlim_cur = std::max<rlim_t>(64, 2 * (open_descriptors() + 8));
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    const std::size_t budget = limit.rlim_cur / 2;

    // Failed opens give their reservation back, and so do opens whose allocation fails.
    for (std::size_t i = 0; i < 2 * budget; ++i) {
      auto r = file_access::FileHandle::open(missing);
      if (r || r.error().kind != IoErrorKind::NotFound) return 3;
    }
    for (std::size_t i = 0; i < 2 * budget; ++i) {
      fail_nth_allocation(1 + i % 3);
      try {
        (void)file_access::FileHandle::open(i % 2 == 0 ? file : missing);
      } catch (const std::bad_alloc&) {
      }
      (void)stop_failing();
    }

    constexpr int THREADS = 16;
    std::vector<std::vector<file_access::FileHandle>> held(THREADS);
    std::atomic<int> ready{0};
    std::atomic<bool> other_failure{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < THREADS) {
        }
        for (std::size_t i = 0; i < budget; ++i) {
          auto h = file_access::FileHandle::open(file);
          if (h) {
            held[static_cast<std::size_t>(t)].push_back(std::move(*h));
          } else if (!file_access::is_handle_exhaustion(h.error())) {
            other_failure = true;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    if (other_failure) return 4;
    std::size_t taken = 0;
    for (const auto& v : held) taken += v.size();
    if (taken != budget) return 5;

    // Each handle given back is counted, and makes room for one more.
    const std::uint64_t releases = file_access::handle_releases();
    for (auto& v : held) {
      if (v.empty()) continue;
      v.pop_back();
      break;
    }
    if (file_access::handle_releases() != releases + 1) return 6;
    auto again = file_access::FileHandle::open(file);
    if (!again) return 7;
    auto refused = file_access::FileHandle::open(file);
    if (refused || !file_access::is_handle_exhaustion(refused.error())) return 8;
    return 0;
  });
}

// Writes `p` again at the same size, as a new file when `unlink`, until its last-write time
// differs from the one it had (a clock that counts in ticks may give a write in the same tick
// the same time): false when that cannot be done.
bool write_again(const std::string& p, bool unlink) {
  struct stat before;
  if (::stat(p.c_str(), &before) != 0) return false;
  for (int i = 0; i < 10000; ++i) {
    if (unlink) fs::remove(p);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "STORE-BYTES";
    struct stat now;
    if (::stat(p.c_str(), &now) != 0) return false;
    if (now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
      return true;
    }
  }
  return false;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes `p` again in place at the same size, then sets its last-write time back to the one it
// had (as `touch -d` does, or a copy that keeps times): false when that cannot be done.
bool write_again_with_time_set_back(const std::string& p) {
  struct stat before;
  if (::stat(p.c_str(), &before) != 0 || !write_again(p, false)) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return false;
  struct stat now;
  return ::stat(p.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
         now.st_size == before.st_size && same_time(now.st_mtim, before.st_mtim);
}

// Makes `change` again until the status-change time of `p` differs from the one it had (a
// change within one tick of a coarse clock may leave it as it was): false when that cannot be
// done.
bool until_status_changes(const std::string& p, bool (*change)(const std::string&)) {
  struct stat before;
  if (::stat(p.c_str(), &before) != 0) return false;
  for (int i = 0; i < 10000; ++i) {
    if (!change(p)) return false;
    struct stat now;
    if (::stat(p.c_str(), &now) != 0) return false;
    if (!same_time(now.st_ctim, before.st_ctim)) return true;
  }
  return false;
}

// The status flags of every descriptor of this process open on `path`, found by asking each
// descriptor below the process's limit what it is (which needs no /proc).
std::vector<int> flags_of_descriptors_on(const std::string& path) {
  std::vector<int> flags;
  struct stat want;
  struct rlimit limit;
  if (::stat(path.c_str(), &want) != 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return flags;
  const int last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 16));
  for (int fd = 0; fd < last; ++fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    flags.push_back(::fcntl(fd, F_GETFL));
  }
  return flags;
}

// Every descriptor that is held reads like any other, blocking and read-only, both on a handle
// of the layer and on a file the directory opened lazily.
void expect_held_descriptors_block(const std::string& dir, const std::string& name) {
  const std::string file = dir + "/" + name;
  auto held = file_access::FileHandle::open(file);
  ASSERT_OK(held);
  auto lazy = FsDirectory(dir).open_lazy(name);
  ASSERT_OK(lazy);
  ASSERT_TRUE(lazy->opener()->holds_handle());
  const std::vector<int> flags = flags_of_descriptors_on(file);
  ASSERT_EQ(flags.size(), 2u);
  for (const int f : flags) {
    ASSERT_GE(f, 0);
    EXPECT_EQ(f & O_NONBLOCK, 0);
    EXPECT_EQ(f & O_ACCMODE, O_RDONLY);
  }
}

TEST(FileAccess, HeldDescriptorsAreBlocking) {
  testing::TempDir tmp;
  std::ofstream(tmp.path() / "seg.post", std::ios::binary) << "postings";
  expect_held_descriptors_block(tmp.str(), "seg.post");
}

#if defined(__linux__) && defined(RENAME_EXCHANGE)
// Swaps two names, over and over, on a thread of its own while it lives.
class Swapper {
 public:
  Swapper(const std::string& a, const std::string& b)
      : thread_([this, a, b] {
          while (!stop_.load(std::memory_order_relaxed)) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
          }
        }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the layer's ways to open a file gave for `name` while a regular file holding "store"
// and a special file (`what` it is) swapped places under it, over and over: the file's bytes or
// a refusal naming the special file, tried until each was seen `want` times (at most `tries`
// opens in all); whatever else came, as text.
struct RaceOutcome {
  std::size_t reads = 0;
  std::size_t refusals = 0;
  std::vector<std::string> unexpected;
};
RaceOutcome open_while_swapped(const std::string& name, const std::string& what, std::size_t want,
                               std::size_t tries) {
  RaceOutcome out;
  const std::string refusal = name + " is " + what + ", not a regular file";
  auto tally = [&](const IoError* error, bool bytes_right) {
    if (error == nullptr && bytes_right) {
      ++out.reads;
    } else if (error == nullptr) {
      out.unexpected.push_back("the bytes of another file");
    } else if (error->message == refusal) {
      ++out.refusals;
    } else {
      out.unexpected.emplace_back(error->message.view());
    }
  };
  for (std::size_t i = 0; i < tries && (out.reads < want || out.refusals < want); ++i) {
    switch (i % 3) {
      case 0: {
        auto h = file_access::FileHandle::open(name);
        std::string bytes(5, '\0');
        const bool read =
            h && h->read_exact_at(0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), 5));
        tally(h ? nullptr : &h.error(), read && bytes == "store");
        break;
      }
      case 1: {
        auto whole = file_access::read_whole(name);
        tally(whole ? nullptr : &whole.error(),
              whole && std::string(whole->begin(), whole->end()) == "store");
        break;
      }
      default: {
        std::uint8_t byte = 0;
        const IoStatus r = file_access::read_range_into(name, 1, std::span(&byte, 1));
        tally(r ? nullptr : &r.error(), byte == 't');
        break;
      }
    }
  }
  return out;
}

// A FIFO or a device put in a file's place at any moment, between the look at the path and the
// open included, is never opened: while another thread swaps a regular file and the special
// file under one name, thousands of opens end each with the regular file's bytes or with a
// refusal naming the special file, and a watch on the special file sees no open of it at all
// (no driver's open ran, the FIFO never had a reader). A path given to another regular file
// meanwhile is simply read.
TEST(FileAccess, SpecialFilesSwappedInAreNeverOpened) {
  testing::TempDir tmp;
  struct Case {
    const char* what;
    int (*make)(const char* path);
  };
  const Case cases[] = {
      {"a FIFO", [](const char* p) { return ::mkfifo(p, 0600); }},
      {"a character device",  // the null device
       [](const char* p) { return ::mknod(p, S_IFCHR | 0600, ::makedev(1, 3)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = (tmp.path() / "seg.store").string();
    const std::string other = (tmp.path() / "swap").string();
    fs::remove(name);
    fs::remove(other);
    std::ofstream(name, std::ios::binary) << "store";
    if (c.make(other.c_str()) != 0) {
      ASSERT_EQ(errno, EPERM) << other;
      std::cout << "not tried with " << c.what << ": no permission to make one here\n";
      continue;
    }
    OpenWatch watch(other);
    ASSERT_TRUE(watch.watching());
    auto race = std::async(std::launch::async, [&] {
      const Swapper swapper(name, other);
      return open_while_swapped(name, c.what, 1000, 200000);
    });
    if (race.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "an open blocked";
      for (const std::string& p : {name, other}) {  // a writer on a FIFO lets it end
        const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
    }
    const RaceOutcome outcome = race.get();
    EXPECT_EQ(outcome.unexpected, std::vector<std::string>{});
    EXPECT_GE(outcome.reads, 1000u);
    EXPECT_GE(outcome.refusals, 1000u);
    EXPECT_EQ(watch.opens(), 0);
  }
}

// Runs `body` in a child process with a mount namespace of its own in which /proc is an empty
// tmpfs, which `make_proc` may then fill (false: it could not); expects the child to exit with
// 0. Skips where no such namespace may be made (it takes CAP_SYS_ADMIN).
void with_proc_of_tmpfs(const std::function<bool()>& make_proc, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) ::_exit(77);
    ::_exit(make_proc() ? body() : 78);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own may be made";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
}

// As with_proc_of_tmpfs, /proc left empty: the layer cannot open a descriptor's file through
// /proc.
void without_proc(const std::function<int()>& body) {
  with_proc_of_tmpfs([] { return !fs::exists("/proc/self/fd"); }, body);
}

// Without /proc the layer looks at the path, opens it without blocking and looks at what it
// opened: a regular file, also through a link, reads as it does with /proc; a FIFO, a device
// or a directory is refused at once, and a FIFO swapped in meanwhile never holds the open;
// every descriptor is left blocking.
TEST(FileAccess, WithoutProcOnlyRegularFilesAreRead) {
  testing::TempDir tmp;
  const std::string file = (tmp.path() / "seg.store").string();
  const std::string link = (tmp.path() / "link").string();
  const std::string fifo = (tmp.path() / "fifo").string();
  const std::string other = (tmp.path() / "swap").string();
  std::ofstream(file, std::ios::binary) << "store";
  fs::create_symlink(file, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  without_proc([&] {
    for (const std::string& p : {file, link}) {
      auto whole = file_access::read_whole(p);
      if (!whole || std::string(whole->begin(), whole->end()) != "store") return 1;
    }
    const std::pair<std::string, std::string> refused[] = {
        {fifo, "a FIFO"}, {"/dev/zero", "a character device"}, {tmp.str(), "a directory"}};
    for (const auto& [p, what] : refused) {
      auto r = file_access::FileHandle::open(p);
      if (r || r.error().message != p + " is " + what + ", not a regular file") return 2;
    }
    expect_held_descriptors_block(tmp.str(), "seg.store");
    if (::testing::Test::HasFailure()) return 3;
    if (::mkfifo(other.c_str(), 0600) != 0) return 4;
    RaceOutcome outcome;
    {
      const Swapper swapper(file, other);
      outcome = open_while_swapped(file, "a FIFO", 1000, 200000);
    }
    for (const std::string& u : outcome.unexpected) std::cout << u << "\n";
    if (!outcome.unexpected.empty()) return 5;
    return outcome.reads >= 1000 && outcome.refusals >= 1000 ? 0 : 6;
  });
}

// The paths through which opens went through /proc, as the layer told them.
std::vector<std::string>* g_routes = nullptr;
void record_route(const char* through) { g_routes->emplace_back(through); }

// The ways the layer opens a file, each as a read of the five bytes at its start: what it gave,
// or its error.
struct OpenWay {
  const char* name;
  std::string (*read)(const std::string& path);
};
std::string text_or_error(const IoStatus& status, const std::string& bytes) {
  return status ? bytes : "error: " + std::string(status.error().message.view());
}
const OpenWay OPEN_WAYS[] = {
    {"held handle",
     [](const std::string& p) {
       auto h = file_access::FileHandle::open(p);
       if (!h) return text_or_error(std::unexpected(h.error()), "");
       std::string bytes(5, '\0');
       return text_or_error(
           h->read_exact_at(0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), 5)), bytes);
     }},
    {"whole-file read",
     [](const std::string& p) {
       auto whole = file_access::read_whole(p);
       if (!whole) return text_or_error(std::unexpected(whole.error()), "");
       return std::string(whole->begin(), whole->end());
     }},
    {"one-off read",
     [](const std::string& p) {
       std::string bytes(5, '\0');
       return text_or_error(file_access::read_range_into(
                                p, 0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), 5)),
                            bytes);
     }},
};

// Where /proc is not the kernel's (a tmpfs mounted there, as in a hand-made chroot), what the
// layer opens through it is checked against the file it looked at: a link at the place of the
// descriptor's entry that leads to another file, a FIFO or a device is never read and never
// holds the open; the open takes the other way and reads the file the path names, blocking.
TEST(FileAccess, AProcNotTheKernelsNeverGivesAnotherFile) {
  testing::TempDir tmp;
  const std::string file = (tmp.path() / "seg.store").string();
  const std::string other = (tmp.path() / "other").string();
  const std::string fifo = (tmp.path() / "fifo").string();
  std::ofstream(file, std::ios::binary) << "store";
  std::ofstream(other, std::ios::binary) << "OTHER";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<const char*, std::string> targets[] = {
      {"another file", other}, {"a FIFO", fifo}, {"a character device", "/dev/null"}};
  for (const auto& [what, target] : targets) {
    for (const OpenWay& way : OPEN_WAYS) {
      SCOPED_TRACE(std::string(way.name) + " through a link to " + what);
      // Every entry a descriptor of the child may have, in both trees the layer may use.
      auto make_proc = [&] {
        ::alarm(60);  // an open that blocks ends the child
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 256;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        for (const char* tree : {"/proc/thread-self/fd", "/proc/self/fd"}) {
          std::error_code ec;
          fs::create_directories(tree, ec);
          for (int fd = 0; !ec && fd < 256; ++fd) {
            fs::create_symlink(target, std::string(tree) + "/" + std::to_string(fd), ec);
          }
          if (ec) return false;
        }
        return true;
      };
      with_proc_of_tmpfs(make_proc, [&] {
        std::vector<std::string> routes;
        g_routes = &routes;
        file_access::set_route_observer(&record_route);
        const std::string got = way.read(file);
        file_access::set_route_observer(nullptr);
        if (got != "store") {
          std::cout << "read " << got << std::endl;
          return 1;
        }
        if (!routes.empty()) return 2;  // nothing was taken for the file looked at
        expect_held_descriptors_block(tmp.str(), "seg.store");
        return ::testing::Test::HasFailure() ? 3 : 0;
      });
    }
  }
}

// Once the main thread of the process has exited, /proc/self/fd answers ENOENT; the layer's
// opens still go through /proc, on the thread's own entry (/proc/thread-self/fd), every time.
TEST(FileAccess, OpensGoThroughProcAfterTheMainThreadHasExited) {
  if (!fs::exists("/proc/thread-self/fd")) GTEST_SKIP() << "no /proc/thread-self here";
  testing::TempDir tmp;
  const std::string file = (tmp.path() / "seg.store").string();
  std::ofstream(file, std::ios::binary) << "store";
  static std::string s_file;
  s_file = file;
  in_child([] {
    ::alarm(60);
    pthread_t worker;
    auto work = [](void*) -> void* {
      // Until the main thread is gone: the entry of a descriptor it shares is missing then.
      const int probe = ::open("/", O_PATH | O_CLOEXEC);
      if (probe < 0) ::_exit(1);
      const std::string entry = "/proc/self/fd/" + std::to_string(probe);
      struct stat st;
      while (::lstat(entry.c_str(), &st) == 0) ::usleep(1000);
      if (errno != ENOENT) ::_exit(1);
      ::close(probe);
      std::vector<std::string> routes;
      g_routes = &routes;
      file_access::set_route_observer(&record_route);
      for (int round = 0; round < 2; ++round) {
        for (const OpenWay& way : OPEN_WAYS) {
          if (way.read(s_file) != "store") ::_exit(2);
        }
      }
      file_access::set_route_observer(nullptr);
      if (routes.size() != 2 * std::size(OPEN_WAYS)) ::_exit(3);
      for (const std::string& r : routes) {
        if (!r.starts_with("/proc/thread-self/fd/")) ::_exit(4);
      }
      ::_exit(0);
    };
    if (::pthread_create(&worker, nullptr, work, nullptr) != 0) return 5;
    // The main thread ends here, without unwinding its stack (pthread_exit would unwind through
    // the test framework's frames, which do not let the unwinding pass).
    ::syscall(SYS_exit, 0);
    return 6;
  });
}
#endif

// A segment file read through one-off opens (no held handle to spare for it) that is written
// again under its name at the same size, in place or as a new file that may take over the old
// one's number, also with its last-write time set back, is refused as replaced at its next
// read. A change of mode or owner alone is refused as well: it changes the status-change time
// as the write whose time was set back does, and nothing else tells the two apart.
TEST(FileAccess, AFileWrittenAgainIsRefusedWhenReadWithoutAHandle) {
  testing::TempDir tmp;
  const std::string probe = (tmp.path() / "schema.json").string();
  std::ofstream(probe, std::ios::binary) << "{}";
  struct Step {
    const char* name;
    // Makes the change: false when this process may not.
    bool (*change)(const std::string& path);
    bool refused;
  };
  const Step steps[] = {
      {"unchanged", [](const std::string&) { return true; }, false},
      {"written again in place at the same size",
       [](const std::string& p) { return write_again(p, false); }, true},
      {"deleted and written again at the same size",
       [](const std::string& p) { return write_again(p, true); }, true},
      {"written again in place at the same size, its last-write time set back",
       &write_again_with_time_set_back, true},
      {"made read-only",
       [](const std::string& p) {
         return until_status_changes(
             p, [](const std::string& q) { return ::chmod(q.c_str(), 0400) == 0; });
       },
       true},
      {"given to another owner",
       [](const std::string& p) {
         return until_status_changes(p, [](const std::string& q) {
           return ::chown(q.c_str(), ::getuid() + 1, ::getgid()) == 0;
         });
       },
       true},
  };
  const std::string name = "seg.store";
  const std::string path = (tmp.path() / name).string();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << "store-bytes";
    in_child([&] {
      struct rlimit limit;
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
      limit.rlim_cur = open_descriptors() + 64;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
      std::vector<file_access::FileHandle> spent;  // the whole budget of held handles
      for (;;) {
        auto h = file_access::FileHandle::open(probe);
        if (!h) break;
        spent.push_back(std::move(*h));
      }
      auto lazy = FsDirectory(tmp.str()).open_lazy(name);
      if (!lazy || lazy->opener()->holds_handle()) return 3;
      auto before = lazy->read_bytes_range(0, 5);
      if (!before || before->to_vec() != std::vector<std::uint8_t>{'s', 't', 'o', 'r', 'e'}) {
        return 4;
      }
      if (!step.change(path)) {
        std::cout << "not tried: this process may not make the change\n";
        return 0;
      }
      auto after = lazy->read_bytes_range(0, 5);
      if (!step.refused) return after && after->to_vec() == before->to_vec() ? 0 : 5;
      if (after) return 6;
      return after.error().message == path + " was replaced since the index opened it" ? 0 : 7;
    });
  }
}

}  // namespace
}  // namespace kavori

#include "directories/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "directories/file_access_hooks.h"
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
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

#if defined(__linux__) && defined(RENAME_EXCHANGE)
// A FIFO put in a file's place between the look at the path and the open does not hold the
// open, and is not taken for the file: while another thread swaps a regular file and a FIFO
// under one name over and over, every open ends, either with the regular file or with a
// refusal.
TEST(FileAccess, AFileSwappedForAFifoWhileOpenedIsRefused) {
  testing::TempDir tmp;
  const std::string name = (tmp.path() / "seg.store").string();
  const std::string other = (tmp.path() / "swap").string();
  std::ofstream(name, std::ios::binary) << "store";
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    }
  });
  auto opens = std::async(std::launch::async, [&] {
    std::vector<std::string> unexpected;
    for (int i = 0; i < 3000; ++i) {
      auto h = file_access::FileHandle::open(name);
      if (h) {
        auto size = h->size();
        if (!size || *size != 5) unexpected.push_back("a handle on another file");
        continue;
      }
      const std::string message(h.error().message.view());
      if (message != name + " is a FIFO, not a regular file" &&
          message != name + " changed while it was opened") {
        unexpected.push_back(message);
      }
    }
    return unexpected;
  });
  const bool ended = opens.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stop = true;
  swapper.join();
  if (!ended) {
    ADD_FAILURE() << "an open blocked on the FIFO";
    for (const std::string& p : {name, other}) {  // a writer on the FIFO lets it end
      const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
  }
  EXPECT_EQ(opens.get(), std::vector<std::string>{});
}
#endif

// The status flags of every descriptor of this process open on `path`.
std::vector<int> flags_of_descriptors_on(const std::string& path) {
  std::vector<int> flags;
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) != target || link_ec) continue;
    const int fd = std::stoi(it->path().filename().string());
    flags.push_back(::fcntl(fd, F_GETFL));
  }
  return flags;
}

// A descriptor that is held reads like any other: the open's O_NONBLOCK is gone from it, both
// on a handle of the layer and on a file the directory opened lazily.
TEST(FileAccess, HeldDescriptorsAreBlocking) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd to find descriptors in";
  testing::TempDir tmp;
  const std::string file = (tmp.path() / "seg.post").string();
  std::ofstream(file, std::ios::binary) << "postings";
  auto held = file_access::FileHandle::open(file);
  ASSERT_OK(held);
  auto lazy = FsDirectory(tmp.str()).open_lazy("seg.post");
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

}  // namespace
}  // namespace kavori

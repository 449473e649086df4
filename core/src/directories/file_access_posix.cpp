// The POSIX file-access layer: the only translation unit that calls the OS for files.
//
// Every read is a pread, on a held descriptor (FileHandle) or on one opened for the one read
// (read_whole, read_range_into), so concurrent reads of one file share no position and no
// lock. Every file is opened through FileHandle::Platform::open_regular, for regular files
// only, and every descriptor is owned from the moment the OS gives it. Every descriptor reads
// blocking; a read cut short by a signal or reporting EAGAIN is tried again, and so is an open
// cut short by a signal; close is not (on Linux the descriptor is gone even when close reports
// EINTR).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "directories/file_access.h"
#include "directories/file_access_hooks.h"
#include "directories/file_access_platform.h"

namespace kavori {

namespace {

// strerror_r comes in two flavours: the XSI one returns an int and fills the buffer, the GNU
// one returns a pointer that may or may not point into the buffer. Overloads pick the right
// reading at compile time.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

}  // namespace

IoError os_error(int code) {
  char buf[256];
  buf[0] = '\0';
  const char* text = strerror_text(strerror_r(code, buf, sizeof buf), buf);
  std::string message = (text != nullptr && text[0] != '\0')
                            ? std::string(text)
                            : "Unknown error " + std::to_string(code);
  message += " (os error ";
  message += std::to_string(code);
  message += ')';
  IoErrorKind kind = IoErrorKind::Other;
  if (code == ENOENT) {
    kind = IoErrorKind::NotFound;
  } else if (code == EACCES || code == EPERM) {
    kind = IoErrorKind::PermissionDenied;
  }
  return IoError{kind, std::move(message), code};
}

namespace file_access {

namespace {

// The OS reads a path up to its first NUL byte: a path holding one would name another file.
[[nodiscard]] IoStatus check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(invalid_input("path contains a NUL byte"));
  }
  return {};
}

// What a file of this mode is, in the words of not_a_regular_file.
[[nodiscard]] const char* what_is(mode_t mode) {
  return S_ISDIR(mode)    ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
                          : "a special file";
}

[[nodiscard]] FileIdentity identity_of(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& modified = st.st_mtimespec;
  const struct timespec& changed = st.st_ctimespec;
#else
  const struct timespec& modified = st.st_mtim;
  const struct timespec& changed = st.st_ctim;
#endif
  return FileIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                      .file = static_cast<std::uint64_t>(st.st_ino),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .modified_s = static_cast<std::int64_t>(modified.tv_sec),
                      .modified_ns = static_cast<std::int64_t>(modified.tv_nsec),
                      .changed_s = static_cast<std::int64_t>(changed.tv_sec),
                      .changed_ns = static_cast<std::int64_t>(changed.tv_nsec)};
}

// A descriptor closed when the object goes, unless it was given away.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// open(2), tried again when a signal cuts it short.
[[nodiscard]] int open_retrying(const char* path, int flags) {
  for (;;) {
    const int fd = ::open(path, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The refusal of what `st` describes unless it is a regular file.
[[nodiscard]] IoStatus check_regular(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  return std::unexpected(not_a_regular_file(path, what_is(st.st_mode)));
}

#ifdef O_PATH
// The folders through which /proc opens what a descriptor names, best first: the calling
// thread's own (which still answers once the process's main thread has exited, when
// /proc/self/fd answers ENOENT), then the process's (kernels before 3.17 have no thread-self).
constexpr std::string_view PROC_FD[] = {"/proc/thread-self/fd/", "/proc/self/fd/"};
constexpr const char* PROC_ENTRY[] = {"/proc/thread-self", "/proc/self"};
constexpr int NO_PROC = 2;
// The first of them this process has not given up; NO_PROC once it has given up both. A way is
// given up only when its entry is missing (no /proc in this process's view, or a kernel
// without it), or when what it opened was not the file looked at (the /proc in view is not
// the kernel's).
std::atomic<int> g_proc_way{0};

// Whether `path` is missing (a failure to tell counts as present).
[[nodiscard]] bool missing(const char* path) {
  struct stat st;
  return ::stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Gives up the ways before `next` for the process (other threads may have given up more).
void give_up_proc_ways_before(int next) {
  int way = g_proc_way.load(std::memory_order_relaxed);
  while (way < next && !g_proc_way.compare_exchange_weak(way, next, std::memory_order_relaxed)) {
  }
}

// Linux: the path is taken with O_PATH, which opens nothing (no driver's open runs, no FIFO
// waits), the descriptor so taken is looked at, and the very file it names is opened through
// /proc. Whatever the path names meanwhile, the file opened is the file looked at: the open is
// made without blocking (then every descriptor is made blocking again), and what it opened
// must be the file looked at (same device and inode), or it is closed unread. The kernel's
// /proc always gives that file, so another one means the /proc in view is someone's folder (a
// tmpfs, a hand-made chroot): nothing it names is trusted again, and this open and every later
// one take the other way, which reads the file the path names, as without /proc. Refusing
// instead would fail every open of the process over a folder that says nothing of the files.
// False also when /proc has no entry for the descriptor, and when no second descriptor is left
// for the file (the last one of the process holds the path): the caller takes the other way,
// which needs one.
[[nodiscard]] IoResult<bool> open_checked(const std::string& path, std::intptr_t& native,
                                          struct stat& st) {
  const Descriptor where(open_retrying(path.c_str(), O_PATH | O_CLOEXEC));
  if (where.get() < 0) return std::unexpected(os_error(errno));
  struct stat looked;
  if (::fstat(where.get(), &looked) != 0) return std::unexpected(os_error(errno));
  KV_TRY(check_regular(path, looked));
  for (int way = g_proc_way.load(std::memory_order_relaxed); way < NO_PROC;) {
    // The folder and the descriptor's number (snprintf's parsing of a format would cost more
    // than the rest of the open's own work).
    char through[48];
    const std::string_view folder = PROC_FD[way];
    folder.copy(through, folder.size());
    *std::to_chars(through + folder.size(), through + sizeof through - 1, where.get()).ptr = '\0';
    Descriptor fd(open_retrying(through, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
      const int error = errno;
      if (error == EMFILE || error == ENFILE) return false;
      if (error != ENOENT) return std::unexpected(os_error(error));
      // Only the descriptor's entry is missing: this open takes the other way, the next one
      // tries /proc again.
      if (!missing(PROC_ENTRY[way])) return false;
      give_up_proc_ways_before(++way);
      continue;
    }
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (st.st_dev != looked.st_dev || st.st_ino != looked.st_ino) {
      give_up_proc_ways_before(NO_PROC);
      return false;
    }
    // Read blocking like every descriptor. Of the flags F_SETFL sets, the open gave the
    // descriptor O_NONBLOCK alone, so setting none clears it without asking for them first.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) return std::unexpected(os_error(errno));
    observe_route(through);
    native = fd.release();  // the caller's handle owns it from here on
    return true;
  }
  return false;
}
#endif

// Elsewhere (and on Linux for an open that finds a single descriptor left): the path is
// looked at, then opened without blocking (a FIFO put in its place meanwhile does not hold
// the open waiting for a writer; a device's driver does run its open, which nothing on this
// way can prevent), and what was opened is looked at again. A regular file opened is read,
// whatever the path named at the first look.
[[nodiscard]] IoStatus open_looked_at(const std::string& path, std::intptr_t& native,
                                      struct stat& st) {
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) return std::unexpected(os_error(errno));
  KV_TRY(check_regular(path, before));
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  native = fd;  // the caller's handle owns it from here on
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  KV_TRY(check_regular(path, st));
  // Read blocking like every descriptor. Of the flags F_SETFL sets, the open gave the
  // descriptor O_NONBLOCK alone, so setting none clears it without asking for them first.
  if (::fcntl(fd, F_SETFL, 0) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Held handles alive in the process, and held handles given back so far.
std::atomic<std::uint64_t> g_held{0};
std::atomic<std::uint64_t> g_released{0};

// Takes one held handle from the budget, unless it is spent. Held handles may take at most
// half of the process's descriptor limit: the other half stays for the application and for
// the one-off opens of reads whose file holds no handle. The count is taken, not just tested,
// so opens on many threads at once never pass it.
[[nodiscard]] bool reserve_held() {
  struct rlimit limit;
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = static_cast<std::uint64_t>(limit.rlim_cur) / 2;
  }
  std::uint64_t held = g_held.load(std::memory_order_relaxed);
  do {
    if (held >= budget) return false;
  } while (!g_held.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

}  // namespace

IoResult<FileHandle> FileHandle::Platform::open_regular(const std::string& path) {
  KV_TRY(check_path(path));
  FileHandle handle;
  struct stat st;
  bool opened = false;
#ifdef O_PATH
  if (g_proc_way.load(std::memory_order_relaxed) < NO_PROC) {
    KV_ASSIGN_OR_RETURN(opened, open_checked(path, handle.native_, st));
  }
#endif
  if (!opened) KV_TRY(open_looked_at(path, handle.native_, st));
  handle.path_ = path;
  handle.identity_ = identity_of(st);
  return handle;
}

bool exists(const std::string& path) {
  observe("exists", path);
  if (!check_path(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

IoResult<FileIdentity> file_identity(const std::string& path) {
  observe("identity", path);
  KV_TRY(check_path(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  KV_TRY(check_regular(path, st));
  return identity_of(st);
}

FileHandle::~FileHandle() {
  if (native_ == INVALID) return;
  ::close(static_cast<int>(native_));
  if (held_) {
    g_held.fetch_sub(1, std::memory_order_relaxed);
    g_released.fetch_add(1, std::memory_order_release);
  }
}

IoResult<FileHandle> FileHandle::open(const std::string& path) {
  observe("open", path);
  if (!reserve_held()) return std::unexpected(os_error(EMFILE));
  // Until the handle holds the reservation, this guard gives it back: on a failed open, and
  // when an allocation of the open (the path's copy, an error's text) throws.
  struct Reservation {
    bool kept = false;
    ~Reservation() {
      if (!kept) g_held.fetch_sub(1, std::memory_order_relaxed);
    }
  } reservation;
  auto handle = Platform::open_regular(path);
  if (!handle) return handle;
  handle->held_ = true;  // from here on the handle's destructor gives the budget back
  reservation.kept = true;
  return handle;
}

std::uint64_t handle_releases() { return g_released.load(std::memory_order_acquire); }

IoResult<std::uint64_t> FileHandle::size() const {
  if (native_ == INVALID) return std::unexpected(os_error(Platform::NOT_OPEN));
  struct stat st;
  if (::fstat(static_cast<int>(native_), &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

const std::uint64_t FileHandle::Platform::MAX_OFFSET =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
const int FileHandle::Platform::OFFSET_TOO_LARGE = EINVAL;  // what lseek says
const int FileHandle::Platform::NOT_OPEN = EBADF;

IoResult<std::size_t> FileHandle::Platform::read_up_to(const FileHandle& handle,
                                                       std::uint64_t offset,
                                                       std::span<std::uint8_t> out) {
  const int fd = static_cast<int>(handle.native_);
  const auto at = static_cast<off_t>(offset);
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + filled, out.size() - filled, at + static_cast<off_t>(filled));
    if (n < 0) {
      // EAGAIN only from a descriptor that is not blocking, which none of this layer's is:
      // tried again like an interrupted read rather than taken for a failure.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;  // the end of the file
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

bool is_handle_exhaustion(const IoError& e) { return e.os_code == EMFILE || e.os_code == ENFILE; }

std::string join(const std::string& root, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  if (root.empty()) return path;
  std::string joined = root;
  if (joined.back() != '/') joined += '/';
  joined += path;
  return joined;
}

}  // namespace file_access
}  // namespace kavori

// The POSIX file-access layer: the only translation unit that calls the OS for files.
//
// Every read is a pread, on a held descriptor (FileHandle) or on one opened for the one read
// (read_whole, read_range_into), so concurrent reads of one file share no position and no
// lock. Every file is opened through FileHandle::open_regular, for regular files only (the
// path is looked at first, the descriptor after), and its descriptor is owned by a FileHandle
// from then on. Every call that can be interrupted is retried on EINTR; close is not (on Linux
// the descriptor is gone even when close reports EINTR).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include "directories/file_access.h"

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
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size)};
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

IoResult<FileHandle> FileHandle::open_regular(const std::string& path) {
  KV_TRY(check_path(path));
  // The path is looked at before it is opened: opening a device runs its driver's open (a tape
  // rewinds, a serial line's modem lines change, a watchdog is armed), so nothing but a
  // regular file is ever opened.
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(before.st_mode)) {
    return std::unexpected(not_a_regular_file(path, what_is(before.st_mode)));
  }
  FileHandle handle;
  for (;;) {
    // O_NONBLOCK stays on the open itself: a FIFO put in the file's place after the stat
    // would otherwise hold the open until a writer came. Opened without blocking, it is
    // refused below like any file that is no longer the one looked at.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      handle.native_ = fd;
      break;
    }
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
  struct stat st;
  if (::fstat(static_cast<int>(handle.native_), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(path, what_is(st.st_mode)));
  // Another file under the name since the stat: not the file that was looked at.
  if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    return std::unexpected(changed_while_opened(path));
  }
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
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(path, what_is(st.st_mode)));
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
  auto handle = open_regular(path);
  if (!handle) return handle;
  handle->held_ = true;  // from here on the handle's destructor gives the budget back
  reservation.kept = true;
  // A held descriptor reads like any other: without O_NONBLOCK, which served only the open.
  const int fd = static_cast<int>(handle->native_);
  // Of the flags F_SETFL sets, the open gave the descriptor O_NONBLOCK alone, so setting none
  // clears it without asking for them first.
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    return std::unexpected(os_error(errno));
  }
  return handle;
}

std::uint64_t handle_releases() { return g_released.load(std::memory_order_acquire); }

IoResult<std::uint64_t> FileHandle::size() const {
  if (native_ == INVALID) return std::unexpected(os_error(NOT_OPEN));
  struct stat st;
  if (::fstat(static_cast<int>(native_), &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

const std::uint64_t FileHandle::MAX_OFFSET =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
const int FileHandle::OFFSET_TOO_LARGE = EINVAL;  // what lseek says
const int FileHandle::NOT_OPEN = EBADF;

IoResult<std::size_t> FileHandle::read_up_to(std::uint64_t offset,
                                             std::span<std::uint8_t> out) const {
  const int fd = static_cast<int>(native_);
  const auto at = static_cast<off_t>(offset);
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + filled, out.size() - filled, at + static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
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

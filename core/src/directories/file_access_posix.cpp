// The POSIX file-access layer: the only translation unit that calls the OS for files.
//
// Ranged reads use pread, on a held descriptor (FileHandle) or on one opened for the one
// read (read_range_into), so concurrent reads of one file share no position and no lock. Every call that can be interrupted is retried on EINTR; close is
// not (on Linux the descriptor is gone even when close reports EINTR).

#include "directories/file_access.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Owns one descriptor for the length of one operation.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The OS reads a path up to its first NUL byte: a path holding one would name another file.
[[nodiscard]] bool has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

IoError nul_in_path() { return invalid_input("path contains a NUL byte"); }

[[nodiscard]] IoResult<int> open_read_only(const std::string& path) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// Reads into [dst, dst + len) from `offset` on; returns the count read, which is below
// `len` only when the file ended.
[[nodiscard]] IoResult<std::size_t> pread_full(int fd, std::uint8_t* dst, std::size_t len,
                                               off_t offset) {
  std::size_t filled = 0;
  while (filled < len) {
    ssize_t n = ::pread(fd, dst + filled, len - filled, offset + static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

constexpr std::uint64_t MAX_OFFSET = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

bool exists(const std::string& path) {
  observe("exists", path);
  if (has_nul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

IoResult<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  observe("read_whole", path);
  // Whole-file reads take paths an index or a field's configuration names, so they must not
  // hang on a FIFO (opened without O_NONBLOCK it waits for a writer) nor read a device such as
  // /dev/zero until memory runs out: the file is opened without blocking, refused unless it
  // is a regular file, and read up to the size found, however it changes meanwhile.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(invalid_input("path contains a NUL byte"));
  }
  int raw_fd;
  for (;;) {
    raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw_fd >= 0) break;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{raw_fd};
  struct stat st;
  if (::fstat(raw_fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a special file";
    return std::unexpected(not_a_regular_file(path, what));
  }
  if (st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected(os_error(EFBIG));
  }
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < buf.size()) {
    const ssize_t n = ::read(raw_fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;  // the file shrank: what it holds now
    filled += static_cast<std::size_t>(n);
  }
  buf.resize(filled);
  return buf;
}

IoResult<std::uint64_t> file_size(const std::string& path) {
  observe("size", path);
  if (has_nul(path)) return std::unexpected(nul_in_path());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

[[nodiscard]] IoStatus read_exact_fd(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // An offset the platform cannot represent fails as lseek would.
  if (offset > MAX_OFFSET || out.size() > MAX_OFFSET - offset) {
    return std::unexpected(os_error(EINVAL));
  }
  KV_ASSIGN_OR_RETURN(std::size_t filled,
                      pread_full(fd, out.data(), out.size(), static_cast<off_t>(offset)));
  if (filled < out.size()) return std::unexpected(unexpected_eof("early eof"));
  return {};
}

}  // namespace

namespace {

// Held handles now alive in the process.
std::atomic<std::uint64_t> g_held{0};

// Held handles may take at most half of the process's descriptor limit: the other half stays
// for the application and for the one-off opens of reads whose file holds no handle.
bool held_handles_at_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return g_held.load(std::memory_order_relaxed) >= limit.rlim_cur / 2;
}

}  // namespace

FileHandle::~FileHandle() {
  if (native_ != INVALID) {
    ::close(static_cast<int>(native_));
    g_held.fetch_sub(1, std::memory_order_relaxed);
  }
}

IoResult<FileHandle> FileHandle::open(const std::string& path) {
  observe("open", path);
  if (held_handles_at_limit()) return std::unexpected(os_error(EMFILE));
  KV_ASSIGN_OR_RETURN(int fd, open_read_only(path));
  g_held.fetch_add(1, std::memory_order_relaxed);
  return FileHandle(static_cast<Native>(fd), path);
}

IoResult<std::uint64_t> FileHandle::size() const {
  if (native_ == INVALID) return std::unexpected(os_error(EBADF));
  struct stat st;
  if (::fstat(static_cast<int>(native_), &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

IoStatus FileHandle::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  observe("read_at", path_, offset, offset + out.size());
  if (native_ == INVALID) return std::unexpected(os_error(EBADF));
  return read_exact_fd(static_cast<int>(native_), offset, out);
}

IoStatus read_range_into(const std::string& path, std::uint64_t start,
                         std::span<std::uint8_t> out) {
  observe("read_range", path, start, start + out.size());
  KV_ASSIGN_OR_RETURN(int raw_fd, open_read_only(path));
  Fd fd(raw_fd);
  return read_exact_fd(fd.get(), start, out);
}

bool is_handle_exhaustion(const IoError& e) {
  return e.os_code == EMFILE || e.os_code == ENFILE;
}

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

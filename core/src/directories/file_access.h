#pragma once
// The file-access layer: the only code in the library that calls the operating system for
// files. Each platform has one implementation of it (file_access_posix.cpp,
// file_access_win32.cpp) and nothing else of the library knows the platform.
//
// Each call runs synchronously on the calling thread. Running the same calls as jobs on the
// runtime's blocking pool would be a change here alone; measured, a hand-off to another
// thread and back costs several times the read it carries.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace kavori::file_access {

// Whether the path exists (a directory counts); any failure reads as false.
[[nodiscard]] bool exists(const std::string& path);
// The whole file, as large as it was when opened (at most that many bytes are read). Opening
// never blocks, and only a regular file is read: anything else (a FIFO, a device, a
// directory, also through a link) is refused with not_a_regular_file.
[[nodiscard]] IoResult<std::vector<std::uint8_t>> read_whole(const std::string& path);
// The refusal of read_whole for something other than a regular file, shared by every
// platform's layer: kind InvalidInput, "{path} is {what}, not a regular file", `what` being
// "a directory", "a FIFO", "a character device", "a block device", "a socket" or "a special
// file".
[[nodiscard]] inline IoError not_a_regular_file(const std::string& path, std::string_view what) {
  std::string message = path;
  message += " is ";
  message += what;
  message += ", not a regular file";
  return invalid_input(std::move(message));
}
// The file's size, following links.
[[nodiscard]] IoResult<std::uint64_t> file_size(const std::string& path);

// A file opened read-only and kept open until destroyed. Move-only. Every read is a
// positional read on the one handle (POSIX pread; Windows ReadFile with an OVERLAPPED offset),
// so any number of threads may read at once with no lock and no seek. On Windows the handle
// is shared for reading, writing and deletion, so a writer may delete/replace the file; on
// POSIX an open descriptor gives the same. Either way the handle keeps reading the file it
// opened, not whatever the path names later.
class FileHandle {
 public:
  // Holds no file; every read fails.
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept
      : native_(std::exchange(other.native_, INVALID)), path_(std::move(other.path_)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      FileHandle old(std::move(*this));  // closes what this held
      native_ = std::exchange(other.native_, INVALID);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens `path` read-only. A platform may refuse to hold more handles than it can spare
  // (POSIX: half of RLIMIT_NOFILE), with the error is_handle_exhaustion() recognises.
  [[nodiscard]] static IoResult<FileHandle> open(const std::string& path);
  [[nodiscard]] bool is_open() const { return native_ != INVALID; }
  // The path the handle was opened with (what the observer is told).
  [[nodiscard]] const std::string& path() const { return path_; }
  // The opened file's current size.
  [[nodiscard]] IoResult<std::uint64_t> size() const;
  // Reads exactly out.size() bytes at `offset` (retrying short reads and EINTR); a file that
  // ends first: unexpected eof "early eof". An offset the platform cannot represent fails as
  // the OS would (invalid argument).
  [[nodiscard]] IoStatus read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  // The platform's handle: the POSIX descriptor, or the bits of the Windows HANDLE.
  // -1 is "none" on both (INVALID_HANDLE_VALUE is (HANDLE)-1).
  using Native = std::intptr_t;
  static constexpr Native INVALID = -1;
  FileHandle(Native native, std::string path) : native_(native), path_(std::move(path)) {}

  Native native_ = INVALID;
  std::string path_;
};

// Opens, reads exactly out.size() bytes at `start`, closes: the fallback when no handle can be
// held. A short file: "early eof".
[[nodiscard]] IoStatus read_range_into(const std::string& path, std::uint64_t start,
                                       std::span<std::uint8_t> out);

// Whether `e` says the process or the system has no file handles left (EMFILE, ENFILE;
// on Windows ERROR_TOO_MANY_OPEN_FILES).
[[nodiscard]] bool is_handle_exhaustion(const IoError& e);

// Test hook: when set, called before every file operation above with the operation's name
// ("exists", "read_whole", "size" for file_size, "open" for FileHandle::open, "read_at" for
// FileHandle::read_exact_at, "read_range" for read_range_into), the path and, for "read_at"
// and "read_range", the byte range [start, end). Null (and free) by default; set it only
// while no other thread does file work.
using Observer = void (*)(const char* op, const std::string& path, std::uint64_t start,
                          std::uint64_t end);
inline std::atomic<Observer> g_observer{nullptr};  // the hook; null unless a test sets one
inline void set_observer(Observer observer) { g_observer.store(observer); }
// Called by every platform layer before each operation; one relaxed load when no hook is set.
inline void observe(const char* op, const std::string& path, std::uint64_t start = 0,
                    std::uint64_t end = 0) {
  if (Observer o = g_observer.load(std::memory_order_relaxed)) [[unlikely]]
    o(op, path, start, end);
}

// `root` joined with the relative `path` by the platform's rule.
[[nodiscard]] std::string join(const std::string& root, const std::string& path);

}  // namespace kavori::file_access

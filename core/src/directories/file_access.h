#pragma once
// The file-access layer: the only code in the library that calls the operating system for
// files. Each platform has one implementation of its system calls (file_access_posix.cpp,
// file_access_win32.cpp): opening a regular file, its size, a positional read, closing. The
// reads built on them (the whole-file read, the ranged reads, their limits and checks) are
// written once, for every platform, in file_access.cpp, which calls the OS only through
// FileHandle. Nothing else of the library knows the platform.
//
// Each call runs synchronously on the calling thread. Running the same calls as jobs on the
// runtime's blocking pool would be a change here alone; measured, a hand-off to another
// thread and back costs several times the read it carries.

#include <cstddef>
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

// Nothing but a regular file is ever opened (opening a device runs its driver; opening a FIFO
// the ordinary way waits for a writer), also when the path is given to another file at the
// same moment: what is opened is the file that was looked at (on Linux the path is taken
// without opening it, looked at, and the file so taken is opened and checked to be it; on
// Windows a link is followed to its target by reading the link, and the target is looked at
// before it is opened; see each platform's layer). A path that names another regular file by
// then is simply read: it is the file there now. Anything else (a FIFO, a device, a socket, a
// directory, also through a link; on Windows also a reserved device name such as NUL or COM1
// and the device namespace) is refused with this error, shared by every platform's layer:
// kind InvalidInput, "{path} is {what}, not a regular file", `what` being "a directory",
// "a FIFO", "a character device", "a block device", "a socket" or "a special file".
[[nodiscard]] inline IoError not_a_regular_file(const std::string& path, std::string_view what) {
  std::string message = path;
  message += " is ";
  message += what;
  message += ", not a regular file";
  return invalid_input(std::move(message));
}

// The most a whole-file read takes, far above any real schema, segment list, segment
// metadata, codebook or centroids file (the bound of one decompressed block). A test may
// lower it (file_access_hooks.h).
inline constexpr std::uint64_t WHOLE_FILE_LIMIT = std::uint64_t{256} << 20;

// The whole file, as large as it was when opened (at most that many bytes are read); a regular
// file of at most the whole-file limit. A larger file is refused before anything is allocated:
// kind InvalidData, "{path} exceeds the limit of {limit} bytes for a whole-file read".
[[nodiscard]] IoResult<std::vector<std::uint8_t>> read_whole(const std::string& path);

// What a file is known by while an index reads it: its device (Windows: the volume serial
// number), its number on that device (the inode; Windows: the file index), its size, the time
// of its last write (POSIX st_mtim; Windows the last-write time) and the time its status last
// changed (POSIX st_ctim; Windows the change time), so that a file written anew under its
// name, at the same size and even in the same inode, is another file, also when the writer
// set its last-write time back: no one can set the change time. A change of owner or mode
// alone changes that time too, and so makes another file as well: nothing tells it from a
// write whose last-write time was set back.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;   // the last write: seconds since the platform's epoch,
  std::int64_t modified_ns = 0;  // and nanoseconds within that second
  std::int64_t changed_s = 0;    // the last change of the file or its status, likewise
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of the regular file `path` names now (following links), found without opening
// it: what an index knows of a file it could hold no handle for.
[[nodiscard]] IoResult<FileIdentity> file_identity(const std::string& path);
// The refusal of a read whose file is no longer the one the index opened (another file under
// the name, or the same file written again): kind InvalidData,
// "{path} was replaced since the index opened it".
[[nodiscard]] inline IoError replaced_since_opened(const std::string& path) {
  return invalid_data(path + " was replaced since the index opened it");
}

// Opens, reads exactly out.size() bytes at `start`, closes: the fallback when no handle can be
// held. A short file: "early eof". With `expected`, the file opened must be the one it
// describes (else replaced_since_opened); without, whatever regular file the path names.
[[nodiscard]] IoStatus read_range_at(const std::string& path, const FileIdentity* expected,
                                     std::uint64_t start, std::span<std::uint8_t> out);
[[nodiscard]] inline IoStatus read_range_into(const std::string& path, std::uint64_t start,
                                              std::span<std::uint8_t> out) {
  return read_range_at(path, nullptr, start, out);
}
[[nodiscard]] inline IoStatus read_range_into(const std::string& path, const FileIdentity& expected,
                                              std::uint64_t start, std::span<std::uint8_t> out) {
  return read_range_at(path, &expected, start, out);
}

// A regular file opened read-only and kept open until destroyed. Move-only. Every read is a
// positional read on the one handle (POSIX pread; Windows ReadFile with an OVERLAPPED offset),
// so any number of threads may read at once with no lock and no seek. On Windows the handle
// is shared for reading, writing and deletion, so a writer may delete/replace the file; on
// POSIX an open descriptor gives the same. Either way the handle keeps reading the file it
// opened, not whatever the path names later.
//
// Held handles are counted against a budget (POSIX: half of RLIMIT_NOFILE, so the other half
// stays for the application and for one-off opens), reserved before the file is opened and
// given back when the open fails or the handle goes.
class FileHandle {
 public:
  // Holds no file; every read fails.
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept
      : native_(std::exchange(other.native_, INVALID)),
        path_(std::move(other.path_)),
        identity_(other.identity_),
        held_(std::exchange(other.held_, false)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      FileHandle old(std::move(*this));  // closes what this held
      native_ = std::exchange(other.native_, INVALID);
      path_ = std::move(other.path_);
      identity_ = other.identity_;
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens the regular file `path` read-only and holds it. With the budget spent, or no handle
  // left in the process or the system, fails with an error that is_handle_exhaustion()
  // recognises.
  [[nodiscard]] static IoResult<FileHandle> open(const std::string& path);
  [[nodiscard]] bool is_open() const { return native_ != INVALID; }
  // The path the handle was opened with (what the test observer is told).
  [[nodiscard]] const std::string& path() const { return path_; }
  // The opened file's identity, its size as it was at the open.
  [[nodiscard]] const FileIdentity& identity() const { return identity_; }
  // The opened file's current size.
  [[nodiscard]] IoResult<std::uint64_t> size() const;
  // Reads exactly out.size() bytes at `offset` (retrying short and interrupted reads); a file that
  // ends first: unexpected eof "early eof". An offset the platform cannot represent fails as
  // the OS would (invalid argument).
  [[nodiscard]] IoStatus read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  // The platform's handle: the POSIX descriptor, or the bits of the Windows HANDLE.
  // -1 is "none" on both (INVALID_HANDLE_VALUE is (HANDLE)-1).
  using Native = std::intptr_t;
  static constexpr Native INVALID = -1;
  // What each platform's layer provides under the shared reads (file_access_platform.h).
  struct Platform;

  // Exactly out.size() bytes at `offset` on an open handle, unobserved: the one body of every
  // ranged read.
  [[nodiscard]] IoStatus read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;
  friend IoResult<std::vector<std::uint8_t>> read_whole(const std::string& path);
  friend IoStatus read_range_at(const std::string& path, const FileIdentity* expected,
                                std::uint64_t start, std::span<std::uint8_t> out);

  Native native_ = INVALID;
  std::string path_;
  FileIdentity identity_;
  bool held_ = false;  // counted against the budget
};

// Held handles given back so far in the process: a reader that could hold no handle tries
// again once this has changed since its last try.
[[nodiscard]] std::uint64_t handle_releases();

// Whether `e` says no file handle may be held now: the budget is spent, or the process or the
// system has none left (EMFILE, ENFILE; on Windows ERROR_TOO_MANY_OPEN_FILES).
[[nodiscard]] bool is_handle_exhaustion(const IoError& e);

// `root` joined with the relative `path` by the platform's rule.
[[nodiscard]] std::string join(const std::string& root, const std::string& path);

}  // namespace kavori::file_access

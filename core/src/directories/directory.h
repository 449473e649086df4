#pragma once
// Access to an index directory's files, and the immutable shared byte buffers every read
// returns.
//
// Every operation here is synchronous: the file work runs directly on the calling thread
// through the file-access layer (file_access.h), the only code that talks to the OS. The
// types are immutable after creation and safe to share between threads; only reference
// counts change. A lazily opened file stays open until the last handle on it goes (see
// FileOpener); whole-file reads open and close their file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directories/file_access.h"
#include "error.h"
#include "util/scratch.h"

namespace kavori {

// An immutable window [start, end) on a shared byte buffer. Copies share the buffer.
class OwnedBytes {
 public:
  OwnedBytes() = default;
  // Takes the whole vector; window [0, size).
  explicit OwnedBytes(std::vector<std::uint8_t> bytes);
  // Shares `data`; a window outside [0, data->size()] is clamped to an empty one.
  OwnedBytes(std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t start,
             std::size_t end);
  // A new buffer of `len` bytes whose contents are left unset, for a read to fill before the
  // buffer is shared; `fill` is where the read writes.
  [[nodiscard]] static OwnedBytes for_overwrite(std::size_t len, std::span<std::uint8_t>& fill);
  // The same in lent memory (util/scratch.h), which goes back idle when the last window on
  // the buffer goes: for the regions a reader keeps while it lives.
  [[nodiscard]] static OwnedBytes lent(std::size_t len, std::span<std::uint8_t>& fill);
  // A copy of `bytes` in lent memory.
  [[nodiscard]] static OwnedBytes lent_copy(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::span<const std::uint8_t> as_slice() const {
    if (!data_) return {};
    return std::span<const std::uint8_t>(data_.get() + start_, end_ - start_);
  }
  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;
  [[nodiscard]] std::size_t size() const { return end_ - start_; }
  [[nodiscard]] bool empty() const { return end_ == start_; }
  [[nodiscard]] std::size_t start() const { return start_; }
  [[nodiscard]] std::size_t end() const { return end_; }
  // The shared buffer (its first byte); equal for windows on one buffer.
  [[nodiscard]] const std::shared_ptr<const std::uint8_t>& data() const { return data_; }
  // The window [start, end) of this window's buffer (offsets in the buffer), clamped like the
  // constructor.
  [[nodiscard]] OwnedBytes window(std::size_t start, std::size_t end) const;

 private:
  std::shared_ptr<const std::uint8_t> data_;
  std::size_t len_ = 0;  // of the whole buffer
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The result of FsDirectory::open_read: a whole file and a window within it.
struct LoadedFile {
  OwnedBytes bytes;
  std::size_t range_start = 0;
  std::size_t range_end = 0;

  // The window, sharing the buffer. Never fails.
  [[nodiscard]] OwnedBytes read_bytes() const;
};

// One file of the directory, known by its full path and, normally, held open read-only from
// the moment it was opened lazily until the last handle on it goes. Every read is a
// positional read on that one handle, so reads from any number of threads need no lock and
// keep reading the file that was opened, even after it was deleted or replaced on disk.
//
// When no handle could be held at that moment (the budget of held handles spent, or none left
// in the process: EMFILE, ENFILE), the opener knows the file by its identity and each read
// opens the file by its path, checks that it is still that file, not written since (the same
// file_access::FileIdentity: device, number, size, last write, last status change; else the
// read fails: "{path} was replaced since the index opened it"), reads and closes it again; and
// once held handles have been given back since its last try, a read tries again to hold the
// file, so that readers hold their files again when the pressure is gone.
class FileOpener {
 public:
  // Knows only the path: every read opens whatever regular file the path names by then.
  explicit FileOpener(std::string path) : path_(std::move(path)) {}
  // Holds the file open.
  FileOpener(std::string path, file_access::FileHandle handle);
  // Holds no handle, knows the file by `identity`; `releases` is
  // file_access::handle_releases() as it was before the handle was refused.
  FileOpener(std::string path, file_access::FileIdentity identity, std::uint64_t releases);
  ~FileOpener();
  FileOpener(const FileOpener&) = delete;
  FileOpener& operator=(const FileOpener&) = delete;

  // Reads exactly out.size() bytes at `start`; a file that ends first: "early eof".
  [[nodiscard]] IoStatus read_into(std::uint64_t start, std::span<std::uint8_t> out) const {
    if (const file_access::FileHandle* held = handle_.load(std::memory_order_acquire)) [[likely]]
      return held->read_exact_at(start, out);
    return read_unheld(start, out);
  }
  // Bytes [start, end) in a new buffer.
  [[nodiscard]] IoResult<OwnedBytes> operator()(std::uint64_t start, std::uint64_t end) const;
  [[nodiscard]] const std::string& path() const { return path_; }
  // Whether a handle is held now (false after handle exhaustion, until a read holds the file
  // again, and for a bare path).
  [[nodiscard]] bool holds_handle() const {
    return handle_.load(std::memory_order_acquire) != nullptr;
  }

 private:
  // A read while no handle is held: by path, after a try to hold the file again when held
  // handles were given back since the last try.
  [[nodiscard]] IoStatus read_unheld(std::uint64_t start, std::span<std::uint8_t> out) const;

  // A claimed retry, handed back when the try ends in a throw (an allocation failure), so that
  // the next read tries again instead of waiting for another handle to be given back.
  struct RetryClaim {
    std::atomic<std::uint64_t>& tried_at;
    std::uint64_t before;   // tried_at_ before the claim
    std::uint64_t claimed;  // what the claim set it to
    int unwinding = std::uncaught_exceptions();
    ~RetryClaim();
  };

  std::string path_;
  bool identified_ = false;  // whether identity_ is known (not for a bare path)
  file_access::FileIdentity identity_;
  // The held handle, owned; set at most once (null until then) and kept until destruction.
  mutable std::atomic<const file_access::FileHandle*> handle_{nullptr};
  // file_access::handle_releases() when a handle was last asked for.
  mutable std::atomic<std::uint64_t> tried_at_{0};
};

// Opens, reads exactly end - start bytes and closes. A file shorter than `end`:
// "early eof" (unexpected end of input). A range whose end lies before its start is refused
// before any allocation or file access.
[[nodiscard]] IoResult<OwnedBytes> read_file_range(const std::string& path, std::uint64_t start,
                                                   std::uint64_t end);

// A file known by its opener (shared by all copies) and by the size it had when it was
// opened lazily.
class LazyFileHandle {
 public:
  LazyFileHandle() = default;
  LazyFileHandle(std::shared_ptr<const FileOpener> opener, std::uint64_t file_size)
      : opener_(std::move(opener)), file_size_(file_size) {}

  // Absolute offsets, end exclusive. End beyond file_size:
  // "Range {start}..{end} out of bounds (file size: {file_size})", file untouched.
  [[nodiscard]] IoResult<OwnedBytes> read_bytes_range(std::uint64_t start, std::uint64_t end) const;
  // The same checks, then the bytes are read into the buffer that `reserve(end - start)`
  // returns (a std::uint8_t* to at least that many bytes), which is called only once the
  // range has passed them: a damaged range never makes the caller allocate.
  template <class Reserve>
  [[nodiscard]] IoStatus read_range_into(std::uint64_t start, std::uint64_t end,
                                         Reserve&& reserve) const {
    KV_ASSIGN_OR_RETURN(const std::size_t len, check_range(start, end));
    std::uint8_t* out = reserve(len);
    return opener_->read_into(start, std::span<std::uint8_t>(out, len));
  }
  // The same checks for [start, start + out.size()), then exactly those bytes into `out`
  // (a buffer of the caller's, for the small fixed records of an open).
  [[nodiscard]] IoStatus read_exact_at(std::uint64_t start, std::span<std::uint8_t> out) const {
    return read_range_into(start, start + out.size(), [&](std::size_t) { return out.data(); });
  }
  [[nodiscard]] std::uint64_t file_size() const { return file_size_; }
  [[nodiscard]] const std::shared_ptr<const FileOpener>& opener() const { return opener_; }

 private:
  // The length of [start, end) once it lies within the file; the refusals above otherwise.
  [[nodiscard]] IoResult<std::size_t> check_range(std::uint64_t start, std::uint64_t end) const;

  std::shared_ptr<const FileOpener> opener_;
  std::uint64_t file_size_ = 0;
};

// A byte range [offset, offset + len) of a lazily opened file; offsets relative to it.
class FileSlice {
 public:
  FileSlice() = default;
  FileSlice(LazyFileHandle handle, std::uint64_t offset, std::uint64_t len)
      : handle_(std::move(handle)), offset_(offset), len_(len) {}

  // End beyond len: "Range {start}..{end} out of bounds (slice len: {len})".
  [[nodiscard]] IoResult<OwnedBytes> read_bytes_range(std::uint64_t start, std::uint64_t end) const;
  // As LazyFileHandle::read_range_into, with the slice's checks first.
  template <class Reserve>
  [[nodiscard]] IoStatus read_range_into(std::uint64_t start, std::uint64_t end,
                                         Reserve&& reserve) const {
    KV_TRY(check_range(start, end));
    return handle_.read_range_into(offset_ + start, offset_ + end, std::forward<Reserve>(reserve));
  }
  [[nodiscard]] std::uint64_t len() const { return len_; }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] const LazyFileHandle& handle() const { return handle_; }

 private:
  [[nodiscard]] IoStatus check_range(std::uint64_t start, std::uint64_t end) const;

  LazyFileHandle handle_;
  std::uint64_t offset_ = 0;
  std::uint64_t len_ = 0;
};

// The index directory on the local file system. Paths are relative to `root`.
class FsDirectory {
 public:
  explicit FsDirectory(std::string root) : root_(std::move(root)) {}

  // Any failure reads as false; a directory counts as existing.
  [[nodiscard]] bool exists(std::string_view path) const;
  // The whole file; the platform's error when it cannot be read.
  [[nodiscard]] IoResult<LoadedFile> open_read(std::string_view path) const;
  // Opens the file read-only and keeps it open in the returned handle (and all its copies);
  // takes its size from that open file. No byte of the file is read. Anything but a regular
  // file is refused (file_access::not_a_regular_file), as is any file the OS will not open.
  // When no handle can be held (file_access::is_handle_exhaustion) the file's identity and size
  // are read by path instead and every later read opens the file anew (see FileOpener).
  [[nodiscard]] IoResult<LazyFileHandle> open_lazy(std::string_view path) const;

  [[nodiscard]] const std::string& root() const { return root_; }
  // root joined with path by the platform's rule.
  [[nodiscard]] std::string join(std::string_view path) const;

 private:
  std::string root_;
};

}  // namespace kavori

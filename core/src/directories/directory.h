#pragma once
// Access to an index directory's files, and the immutable shared byte buffers every read
// returns.
//
// Every operation here is synchronous: the file work runs directly on the calling thread
// through the file-access layer (file_access.h), the only code that talks to the OS. The
// types are immutable after creation and safe to share between threads; only reference
// counts change. No file handle stays open between operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kavori {

// An immutable window [start, end) on a shared byte vector. Copies share the vector.
class OwnedBytes {
 public:
  OwnedBytes() = default;
  // Takes the whole vector; window [0, size).
  explicit OwnedBytes(std::vector<std::uint8_t> bytes);
  // Shares `data`; requires start <= end <= data->size().
  OwnedBytes(std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t start,
             std::size_t end);

  [[nodiscard]] std::span<const std::uint8_t> as_slice() const {
    if (!data_) return {};
    return std::span<const std::uint8_t>(data_->data() + start_, end_ - start_);
  }
  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;
  [[nodiscard]] std::size_t size() const { return end_ - start_; }
  [[nodiscard]] bool empty() const { return end_ == start_; }
  [[nodiscard]] std::size_t start() const { return start_; }
  [[nodiscard]] std::size_t end() const { return end_; }
  [[nodiscard]] const std::shared_ptr<const std::vector<std::uint8_t>>& data() const {
    return data_;
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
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

// Knows the full path of one file; each call reads [start, end) of it anew.
class FileOpener {
 public:
  explicit FileOpener(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] IoResult<OwnedBytes> operator()(std::uint64_t start, std::uint64_t end) const;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens, seeks, reads exactly end - start bytes and closes. A file shorter than `end`:
// "early eof" (unexpected end of input). A range whose end lies before its start is refused
// before any allocation or file access.
[[nodiscard]] IoResult<OwnedBytes> read_file_range(const std::string& path, std::uint64_t start,
                                                   std::uint64_t end);

// A file known by path and by the size it had when it was opened lazily.
class LazyFileHandle {
 public:
  LazyFileHandle() = default;
  LazyFileHandle(std::shared_ptr<const FileOpener> opener, std::uint64_t file_size)
      : opener_(std::move(opener)), file_size_(file_size) {}

  // Absolute offsets, end exclusive. End beyond file_size:
  // "Range {start}..{end} out of bounds (file size: {file_size})", file untouched.
  [[nodiscard]] IoResult<OwnedBytes> read_bytes_range(std::uint64_t start,
                                                      std::uint64_t end) const;
  [[nodiscard]] std::uint64_t file_size() const { return file_size_; }
  [[nodiscard]] const std::shared_ptr<const FileOpener>& opener() const { return opener_; }

 private:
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
  [[nodiscard]] IoResult<OwnedBytes> read_bytes_range(std::uint64_t start,
                                                      std::uint64_t end) const;
  [[nodiscard]] std::uint64_t len() const { return len_; }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] const LazyFileHandle& handle() const { return handle_; }

 private:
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
  // Reads only the file's size (following links); no byte of the file is read.
  [[nodiscard]] IoResult<LazyFileHandle> open_lazy(std::string_view path) const;

  [[nodiscard]] const std::string& root() const { return root_; }
  // root joined with path by the platform's rule.
  [[nodiscard]] std::string join(std::string_view path) const;

 private:
  std::string root_;
};

}  // namespace kavori

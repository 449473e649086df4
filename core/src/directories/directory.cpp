#include "directories/directory.h"

#include <limits>

#include "directories/file_access.h"

namespace kavori {

namespace {

std::string range_text(std::uint64_t start, std::uint64_t end) {
  std::string s = "Range ";
  s += std::to_string(start);
  s += "..";
  s += std::to_string(end);
  return s;
}

IoError out_of_bounds(std::uint64_t start, std::uint64_t end, const char* what, std::uint64_t n) {
  std::string s = range_text(start, end);
  s += " out of bounds (";
  s += what;
  s += ": ";
  s += std::to_string(n);
  s += ')';
  return invalid_input(std::move(s));
}

// Only a damaged file produces a range that ends before it starts (a region start beyond its
// end, or an offset plus a length that passed 2^64).
IoError reversed(std::uint64_t start, std::uint64_t end) {
  return invalid_input(range_text(start, end) + " is reversed");
}

}  // namespace

OwnedBytes::OwnedBytes(std::vector<std::uint8_t> bytes)
    : data_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
      start_(0),
      end_(data_->size()) {}

OwnedBytes::OwnedBytes(std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t start,
                       std::size_t end)
    : data_(std::move(data)), start_(start), end_(end) {
  // Keep the invariant start <= end <= size even for a caller that breaks the contract: an
  // empty window is the one safe reading.
  const std::size_t size = data_ ? data_->size() : 0;
  if (end_ > size) end_ = size;
  if (start_ > end_) start_ = end_;
}

std::vector<std::uint8_t> OwnedBytes::to_vec() const {
  auto s = as_slice();
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

OwnedBytes LoadedFile::read_bytes() const {
  return OwnedBytes(bytes.data(), bytes.start() + range_start, bytes.start() + range_end);
}

IoResult<OwnedBytes> FileOpener::operator()(std::uint64_t start, std::uint64_t end) const {
  return read_file_range(path_, start, end);
}

IoResult<OwnedBytes> read_file_range(const std::string& path, std::uint64_t start,
                                     std::uint64_t end) {
  if (end < start) return std::unexpected(reversed(start, end));
  if (end - start > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected(unexpected_eof("early eof"));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - start));
  KV_TRY(file_access::read_range_into(path, start, bytes));
  return OwnedBytes(std::move(bytes));
}

IoResult<OwnedBytes> LazyFileHandle::read_bytes_range(std::uint64_t start,
                                                      std::uint64_t end) const {
  if (end > file_size_) return std::unexpected(out_of_bounds(start, end, "file size", file_size_));
  if (end < start) return std::unexpected(reversed(start, end));
  // A default handle names no file; only an empty range at offset 0 gets this far.
  if (!opener_) return std::unexpected(other_error("file handle not opened"));
  return (*opener_)(start, end);
}

IoResult<OwnedBytes> FileSlice::read_bytes_range(std::uint64_t start, std::uint64_t end) const {
  if (end > len_) return std::unexpected(out_of_bounds(start, end, "slice len", len_));
  // Refused before the offset is added: a reversed range could otherwise wrap into a valid one.
  if (end < start) return std::unexpected(reversed(start, end));
  if (end > UINT64_MAX - offset_) {
    return std::unexpected(invalid_input(
        range_text(start, end) + " out of bounds (slice offset: " + std::to_string(offset_) + ")"));
  }
  return handle_.read_bytes_range(offset_ + start, offset_ + end);
}

bool FsDirectory::exists(std::string_view path) const { return file_access::exists(join(path)); }

IoResult<LoadedFile> FsDirectory::open_read(std::string_view path) const {
  KV_ASSIGN_OR_RETURN(auto bytes, file_access::read_whole(join(path)));
  const std::size_t size = bytes.size();
  return LoadedFile{OwnedBytes(std::move(bytes)), 0, size};
}

IoResult<LazyFileHandle> FsDirectory::open_lazy(std::string_view path) const {
  std::string full = join(path);
  KV_ASSIGN_OR_RETURN(std::uint64_t size, file_access::file_size(full));
  return LazyFileHandle(std::make_shared<const FileOpener>(std::move(full)), size);
}

std::string FsDirectory::join(std::string_view path) const {
  return file_access::join(root_, std::string(path));
}

}  // namespace kavori

#include "directories/directory.h"

#include <algorithm>
#include <cstring>
#include <exception>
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

OwnedBytes::OwnedBytes(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  len_ = owner->size();
  end_ = len_;
  data_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
}

OwnedBytes::OwnedBytes(std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t start,
                       std::size_t end) {
  if (data) {
    len_ = data->size();
    const std::uint8_t* base = data->data();
    data_ = std::shared_ptr<const std::uint8_t>(std::move(data), base);
  }
  // Keep the invariant start <= end <= size even for a caller that breaks the contract: an
  // empty window is the one safe reading.
  end_ = std::min(end, len_);
  start_ = std::min(start, end_);
}

OwnedBytes OwnedBytes::for_overwrite(std::size_t len, std::span<std::uint8_t>& fill) {
  // new[] of a trivial type leaves the bytes unset: the read writes each of them once.
  std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[len == 0 ? 1 : len]);
  fill = std::span<std::uint8_t>(buffer.get(), len);
  OwnedBytes bytes;
  bytes.data_ = std::shared_ptr<const std::uint8_t>(std::move(buffer), fill.data());
  bytes.len_ = len;
  bytes.end_ = len;
  return bytes;
}

OwnedBytes OwnedBytes::lent(std::size_t len, std::span<std::uint8_t>& fill) {
  auto lease = std::make_shared<ScratchLease>();
  std::uint8_t* out = lease->reserve(len == 0 ? 1 : len);
  fill = std::span<std::uint8_t>(out, len);
  OwnedBytes bytes;
  bytes.data_ = std::shared_ptr<const std::uint8_t>(std::move(lease), out);
  bytes.len_ = len;
  bytes.end_ = len;
  return bytes;
}

OwnedBytes OwnedBytes::lent_copy(std::span<const std::uint8_t> bytes) {
  std::span<std::uint8_t> fill;
  OwnedBytes copy = lent(bytes.size(), fill);
  if (!bytes.empty()) std::memcpy(fill.data(), bytes.data(), bytes.size());
  return copy;
}

OwnedBytes OwnedBytes::window(std::size_t start, std::size_t end) const {
  OwnedBytes w = *this;
  w.end_ = std::min(end, len_);
  w.start_ = std::min(start, w.end_);
  return w;
}

std::vector<std::uint8_t> OwnedBytes::to_vec() const {
  auto s = as_slice();
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

OwnedBytes LoadedFile::read_bytes() const {
  return bytes.window(bytes.start() + range_start, bytes.start() + range_end);
}

FileOpener::FileOpener(std::string path, file_access::FileHandle handle)
    : path_(std::move(path)), identified_(true), identity_(handle.identity()) {
  handle_.store(new file_access::FileHandle(std::move(handle)), std::memory_order_release);
}

FileOpener::FileOpener(std::string path, file_access::FileIdentity identity, std::uint64_t releases)
    : path_(std::move(path)), identified_(true), identity_(identity), tried_at_(releases) {}

FileOpener::~FileOpener() { delete handle_.load(std::memory_order_acquire); }

IoStatus FileOpener::read_unheld(std::uint64_t start, std::span<std::uint8_t> out) const {
  if (!identified_) return file_access::read_range_into(path_, start, out);
  // Held handles were given back since the last try: this read asks for a handle again. One
  // thread claims each such change (the compare-exchange), so that while the pressure lasts a
  // read costs what it did.
  const std::uint64_t releases = file_access::handle_releases();
  std::uint64_t tried = tried_at_.load(std::memory_order_relaxed);
  if (tried != releases &&
      tried_at_.compare_exchange_strong(tried, releases, std::memory_order_relaxed)) {
    const RetryClaim claim{tried_at_, tried, releases};
    auto handle = file_access::FileHandle::open(path_);
    if (handle) {
      if (handle->identity() != identity_) {
        return std::unexpected(file_access::replaced_since_opened(path_));
      }
      auto holder = std::make_unique<file_access::FileHandle>(std::move(*handle));
      // Another thread's try may have come first; then `holder` closes this one.
      const file_access::FileHandle* held = nullptr;
      if (handle_.compare_exchange_strong(held, holder.get(), std::memory_order_acq_rel)) {
        held = holder.release();
      }
      return held->read_exact_at(start, out);
    }
    // Still none to hold: this read opens the file for itself. Any other failure of the open
    // fails the read, as the one-off open would.
    if (!file_access::is_handle_exhaustion(handle.error())) return std::unexpected(handle.error());
  }
  return file_access::read_range_into(path_, identity_, start, out);
}

FileOpener::RetryClaim::~RetryClaim() {
  if (std::uncaught_exceptions() > unwinding) {
    std::uint64_t now = claimed;
    (void)tried_at.compare_exchange_strong(now, before, std::memory_order_relaxed);
  }
}

IoResult<OwnedBytes> FileOpener::operator()(std::uint64_t start, std::uint64_t end) const {
  if (end < start) return std::unexpected(reversed(start, end));
  // A length the address space cannot hold cannot be in the file either.
  if (end - start > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected(unexpected_eof("early eof"));
  }
  std::span<std::uint8_t> fill;
  OwnedBytes bytes = OwnedBytes::for_overwrite(static_cast<std::size_t>(end - start), fill);
  KV_TRY(read_into(start, fill));
  return bytes;
}

IoResult<OwnedBytes> read_file_range(const std::string& path, std::uint64_t start,
                                     std::uint64_t end) {
  return FileOpener(path)(start, end);
}

IoResult<std::size_t> LazyFileHandle::check_range(std::uint64_t start, std::uint64_t end) const {
  if (end > file_size_) return std::unexpected(out_of_bounds(start, end, "file size", file_size_));
  if (end < start) return std::unexpected(reversed(start, end));
  // A default handle names no file; only an empty range at offset 0 gets this far.
  if (!opener_) return std::unexpected(other_error("file handle not opened"));
  if (end - start > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected(unexpected_eof("early eof"));
  }
  return static_cast<std::size_t>(end - start);
}

IoResult<OwnedBytes> LazyFileHandle::read_bytes_range(std::uint64_t start,
                                                      std::uint64_t end) const {
  KV_TRY(check_range(start, end));
  return (*opener_)(start, end);
}

IoStatus FileSlice::check_range(std::uint64_t start, std::uint64_t end) const {
  if (end > len_) return std::unexpected(out_of_bounds(start, end, "slice len", len_));
  // Refused before the offset is added: a reversed range could otherwise wrap into a valid one.
  if (end < start) return std::unexpected(reversed(start, end));
  if (end > UINT64_MAX - offset_) {
    return std::unexpected(invalid_input(
        range_text(start, end) + " out of bounds (slice offset: " + std::to_string(offset_) + ")"));
  }
  return {};
}

IoResult<OwnedBytes> FileSlice::read_bytes_range(std::uint64_t start, std::uint64_t end) const {
  KV_TRY(check_range(start, end));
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
  const std::uint64_t releases = file_access::handle_releases();
  auto handle = file_access::FileHandle::open(full);
  if (handle) {
    const std::uint64_t size = handle->identity().size;
    return LazyFileHandle(std::make_shared<const FileOpener>(std::move(full), std::move(*handle)),
                          size);
  }
  if (!file_access::is_handle_exhaustion(handle.error())) return std::unexpected(handle.error());
  // No handle to spare: know the file by its identity, and let every read open it for itself.
  KV_ASSIGN_OR_RETURN(const file_access::FileIdentity identity, file_access::file_identity(full));
  return LazyFileHandle(std::make_shared<const FileOpener>(std::move(full), identity, releases),
                        identity.size);
}

std::string FsDirectory::join(std::string_view path) const {
  return file_access::join(root_, std::string(path));
}

}  // namespace kavori

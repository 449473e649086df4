// The file-access layer's reads, the same on every platform: the whole-file read, the ranged
// reads and their limits, checks and error texts, over the few steps each platform's layer
// provides (file_access_platform.h, and the destructor that closes).
// Nothing here calls the OS itself.

#include "directories/file_access.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "directories/file_access_hooks.h"
#include "directories/file_access_platform.h"

namespace kavori::file_access {

namespace {

// The refusal of a file larger than the whole-file limit, before anything is allocated.
[[nodiscard]] IoStatus check_whole_file_size(const std::string& path, std::uint64_t size) {
  const std::uint64_t limit = g_whole_file_limit.load(std::memory_order_relaxed);
  if (size <= limit) return {};
  return std::unexpected(invalid_data(path + " exceeds the limit of " + std::to_string(limit) +
                                      " bytes for a whole-file read"));
}

}  // namespace

IoStatus FileHandle::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (out.empty()) return {};
  // An offset the platform cannot represent fails as the OS would.
  if (offset > Platform::MAX_OFFSET || out.size() > Platform::MAX_OFFSET - offset) {
    return std::unexpected(os_error(Platform::OFFSET_TOO_LARGE));
  }
  KV_ASSIGN_OR_RETURN(const std::size_t filled, Platform::read_up_to(*this, offset, out));
  if (filled < out.size()) return std::unexpected(unexpected_eof("early eof"));
  return {};
}

IoStatus FileHandle::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  observe("read_at", path_, offset, offset + out.size());
  if (native_ == INVALID) return std::unexpected(os_error(Platform::NOT_OPEN));
  return read_exact(offset, out);
}

IoResult<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  observe("read_whole", path);
  // Whole-file reads take paths an index or a field's configuration names: the file is
  // opened only when it is a regular file, refused unless it is within the limit, and read
  // up to the size found at the open, however it changes meanwhile: a file that grows is read
  // up to that size, one that shrinks up to its new end.
  KV_ASSIGN_OR_RETURN(const FileHandle h, FileHandle::Platform::open_regular(path));
  KV_TRY(check_whole_file_size(path, h.identity_.size));
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(h.identity_.size));
  KV_ASSIGN_OR_RETURN(const std::size_t filled, FileHandle::Platform::read_up_to(h, 0, buf));
  buf.resize(filled);
  return buf;
}

IoStatus read_range_at(const std::string& path, const FileIdentity* expected, std::uint64_t start,
                       std::span<std::uint8_t> out) {
  observe("read_range", path, start, start + out.size());
  KV_ASSIGN_OR_RETURN(const FileHandle h, FileHandle::Platform::open_regular(path));
  if (expected != nullptr && h.identity_ != *expected) {
    return std::unexpected(replaced_since_opened(path));
  }
  return h.read_exact(start, out);
}

}  // namespace kavori::file_access

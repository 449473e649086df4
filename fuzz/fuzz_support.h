#pragma once
// Helpers shared by the harnesses and the seed maker.
//
// Harnesses that need more than one byte string take their input as parts separated by
// PART_SEPARATOR ("|KV|", also in the dictionary): "a|KV|b|KV|c" is the three parts a, b
// and c. Mutations inside one part leave the others where they are, which a length prefix
// would not.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/store_files.h"

namespace kavori::fuzz {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::string_view PART_SEPARATOR = "|KV|";

// The parts of `input`, in order; at most `max_parts` (the last one keeps the rest,
// separators included).
inline std::vector<Bytes> split_parts(Bytes input, std::size_t max_parts) {
  std::vector<Bytes> parts;
  const auto* sep = reinterpret_cast<const std::uint8_t*>(PART_SEPARATOR.data());
  const std::size_t sep_len = PART_SEPARATOR.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (parts.size() + 1 < max_parts && i + sep_len <= input.size()) {
    if (std::memcmp(input.data() + i, sep, sep_len) == 0) {
      parts.push_back(input.subspan(start, i - start));
      i += sep_len;
      start = i;
    } else {
      ++i;
    }
  }
  parts.push_back(input.subspan(start));
  return parts;
}

// The seed maker's side: the parts joined with the separator.
inline std::vector<std::uint8_t> join_parts(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.insert(out.end(), PART_SEPARATOR.begin(), PART_SEPARATOR.end());
    out.insert(out.end(), parts[i].begin(), parts[i].end());
  }
  return out;
}

// Little-endian u32 values from the bytes (a trailing partial value is dropped).
inline std::vector<std::uint32_t> u32_values(Bytes bytes) {
  std::vector<std::uint32_t> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    out.push_back(static_cast<std::uint32_t>(bytes[i]) |
                  static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
                  static_cast<std::uint32_t>(bytes[i + 2]) << 16 |
                  static_cast<std::uint32_t>(bytes[i + 3]) << 24);
  }
  return out;
}

// A scratch directory of this process, on tmpfs when there is one, removed at exit. The
// file-reading harnesses write their input into it for every run.
class ScratchDir {
 public:
  static const ScratchDir& get() {
    static const ScratchDir dir;
    return dir;
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }
  void write(std::string_view name, Bytes bytes) const {
    kavori::testing::write_bytes_to_file(file(name), bytes);
  }

 private:
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    path_ = (base / ("kavori-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(path_, ec);
    if (ec) std::abort();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path_;
};

// Aborts with a message: a broken promise of the code under test is a finding too.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace kavori::fuzz

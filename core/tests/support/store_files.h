#pragma once
// Writing fixture files into a test's scratch directory.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>

namespace kavori::testing {

// Writes `bytes` as the whole file at `path`, replacing it; aborts on failure (a broken test
// setup, not a case under test).
inline void write_bytes_to_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  if (f == nullptr) std::abort();
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) std::abort();
}

}  // namespace kavori::testing

#pragma once
// Test helpers: ASSERT_OK / EXPECT_OK print the error's message on failure, and TempDir
// gives each test its own scratch directory.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <type_traits>

#include "error.h"

namespace kavori::testing {

template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_same_v<E, Error>) {
    return e.message();
  } else {
    return e.message;
  }
}

// The platform's messages for the OS errors the tests provoke, as the file-access layer
// reports them: a missing file, and a thread the system refuses to start. On POSIX the fixed
// glibc texts; on Windows the system's own text (it differs between Windows versions, wine and
// the user's language), so there the Windows layer's own tests check its form.
[[nodiscard]] std::string missing_file_text();
// A file whose directory is missing (Windows tells this apart from a missing file).
[[nodiscard]] std::string missing_directory_text();
[[nodiscard]] std::string refused_thread_text();

// Sets or, with nullptr, removes an environment variable of this process.
void set_env(const char* name, const char* value);

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Counts the file reads made while it lives (every positional or one-off ranged read of the
// file-access layer, whichever file). Installs the file-access observer, so only one may live
// at a time and only while no other thread does file work.
class FileReadCounter {
 public:
  FileReadCounter();
  ~FileReadCounter();
  FileReadCounter(const FileReadCounter&) = delete;
  FileReadCounter& operator=(const FileReadCounter&) = delete;
  // Ranged reads so far; opens (of a held or a one-off handle) so far.
  [[nodiscard]] std::size_t reads() const;
  [[nodiscard]] std::size_t opens() const;
};

}  // namespace kavori::testing

#define ASSERT_OK(expr)                                                             \
  do {                                                                              \
    const auto& kv_t_ = (expr);                                                     \
    ASSERT_TRUE(kv_t_.has_value()) << ::kavori::testing::error_text(kv_t_.error()); \
  } while (0)
#define EXPECT_OK(expr)                                                             \
  do {                                                                              \
    const auto& kv_t_ = (expr);                                                     \
    EXPECT_TRUE(kv_t_.has_value()) << ::kavori::testing::error_text(kv_t_.error()); \
  } while (0)

/*
 * Test utilities: platform-specific texts of OS errors and environment access, scratch directories
 * under the system temp folder, and a read counter that hooks the file-access layer's observer.
 * The counter's tallies live in two process-wide atomics that count_op updates from each observed
 * operation.
 */
#include "support/test_util.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include "directories/file_access.h"
#include "directories/file_access_hooks.h"

namespace kavori::testing {

#ifdef _WIN32
std::string missing_file_text() {
  // The text comes from os_error, so it matches what the file-access layer reports in the system's
  // language.
  return std::string(os_error(2).message.view());
}  // ERROR_FILE_NOT_FOUND
std::string missing_directory_text() {
  return std::string(os_error(3).message.view());
}  // ERROR_PATH_NOT_FOUND
std::string refused_thread_text() {
  return std::string(os_error(8).message.view());
}  // ERROR_NOT_ENOUGH_MEMORY
void set_env(const char* name, const char* value) {
  // On Windows, setting an empty value removes the variable.
  _putenv_s(name, value != nullptr ? value : "");
}
#else
std::string missing_file_text() { return "No such file or directory (os error 2)"; }
std::string missing_directory_text() { return missing_file_text(); }
std::string refused_thread_text() { return "Resource temporarily unavailable (os error 11)"; }
void set_env(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}
#endif

TempDir::TempDir() {
  // The atomic counter keeps names distinct within the process and the random part keeps processes
  // apart; the loop retries until create_directory makes a new directory.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto name = "kavori-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
    path_ = base / name;
    std::error_code ec;
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::atomic<std::size_t> g_reads{0};
std::atomic<std::size_t> g_opens{0};
void count_op(const char* op, const std::string&, std::uint64_t, std::uint64_t) {
  // A one-off `read_range` counts both as a read and as an open.
  if (std::strcmp(op, "read_at") == 0 || std::strcmp(op, "read_range") == 0) ++g_reads;
  if (std::strcmp(op, "open") == 0 || std::strcmp(op, "read_range") == 0) ++g_opens;
}
}  // namespace

FileReadCounter::FileReadCounter() {
  // Counts restart at zero for each new counter.
  g_reads = 0;
  g_opens = 0;
  file_access::set_observer(&count_op);
}
FileReadCounter::~FileReadCounter() { file_access::set_observer(nullptr); }
std::size_t FileReadCounter::reads() const { return g_reads; }
std::size_t FileReadCounter::opens() const { return g_opens; }

}  // namespace kavori::testing

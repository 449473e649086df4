#include "support/test_util.h"

#include <atomic>
#include <cstdlib>
#include <random>

namespace kavori::testing {

#ifdef _WIN32
std::string missing_file_text() { return std::string(os_error(2).message.view()); }  // ERROR_FILE_NOT_FOUND
std::string missing_directory_text() { return std::string(os_error(3).message.view()); }  // ERROR_PATH_NOT_FOUND
std::string refused_thread_text() { return std::string(os_error(8).message.view()); }  // ERROR_NOT_ENOUGH_MEMORY
void set_env(const char* name, const char* value) { _putenv_s(name, value != nullptr ? value : ""); }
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
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kavori::testing

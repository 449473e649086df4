#include "support/test_util.h"

#include <atomic>
#include <random>

namespace kavori::testing {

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

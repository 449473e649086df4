#include "support/test_util.h"

#include <atomic>
#include <cstring>
#include <random>

#include "directories/file_access.h"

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

namespace {
std::atomic<std::size_t> g_reads{0};
std::atomic<std::size_t> g_opens{0};
void count_op(const char* op, const std::string&, std::uint64_t, std::uint64_t) {
  if (std::strcmp(op, "read_at") == 0 || std::strcmp(op, "read_range") == 0) ++g_reads;
  if (std::strcmp(op, "open") == 0 || std::strcmp(op, "read_range") == 0) ++g_opens;
}
}  // namespace

FileReadCounter::FileReadCounter() {
  g_reads = 0;
  g_opens = 0;
  file_access::set_observer(&count_op);
}
FileReadCounter::~FileReadCounter() { file_access::set_observer(nullptr); }
std::size_t FileReadCounter::reads() const { return g_reads; }
std::size_t FileReadCounter::opens() const { return g_opens; }

}  // namespace kavori::testing

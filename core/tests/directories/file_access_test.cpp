#include "directories/file_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_util.h"

namespace kavori {
namespace {

namespace fs = std::filesystem;

// read_whole on a thread, so that a read that would hang fails the test instead of holding it.
IoResult<std::vector<std::uint8_t>> read_whole_or_fail(const std::string& path) {
  auto pending = std::async(std::launch::async, [path] { return file_access::read_whole(path); });
  if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    return pending.get();
  }
  ADD_FAILURE() << "read_whole(" << path << ") blocks";
  // Let it end: a FIFO opened for reading gives end of input once a writer came and went.
  const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
  return pending.get();
}

TEST(FileAccess, ReadWholeRefusesWhatIsNotARegularFile) {
  testing::TempDir tmp;
  const std::string fifo = (tmp.path() / "schema.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = (tmp.path() / "sub").string();
  fs::create_directory(dir);
  const std::string zero_link = (tmp.path() / "seg.meta").string();
  const std::string random_link = (tmp.path() / "codebook.bin").string();
  fs::create_symlink("/dev/zero", zero_link);
  fs::create_symlink("/dev/urandom", random_link);
  const std::string fifo_link = (tmp.path() / "link").string();
  fs::create_symlink(fifo, fifo_link);

  struct Case {
    std::string path;
    const char* what;
  };
  const Case cases[] = {
      {fifo, "a FIFO"},
      {fifo_link, "a FIFO"},
      {dir, "a directory"},
      {"/dev/zero", "a character device"},
      {zero_link, "a character device"},
      {random_link, "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (!fs::exists(c.path)) GTEST_SKIP() << c.path << " is missing on this machine";
    auto r = read_whole_or_fail(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.path + " is " + c.what + ", not a regular file");
  }
}

TEST(FileAccess, ReadWholeReadsRegularFilesAndLinksToThem) {
  testing::TempDir tmp;
  const std::string path = (tmp.path() / "f").string();
  const std::string text(70000, 'k');
  std::ofstream(path, std::ios::binary) << text;
  const std::string link = (tmp.path() / "l").string();
  fs::create_symlink(path, link);
  for (const auto& p : {path, link}) {
    auto r = file_access::read_whole(p);
    ASSERT_OK(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), text);
  }
}

}  // namespace
}  // namespace kavori

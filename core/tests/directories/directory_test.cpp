#include "directories/directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "directories/file_access.h"
#include "support/alloc_tracker.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Bytes [from, to) of pattern(n).
std::vector<std::uint8_t> part(std::size_t n, std::size_t from, std::size_t to) {
  auto p = pattern(n);
  return std::vector<std::uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(from),
                                   p.begin() + static_cast<std::ptrdiff_t>(to));
}

std::vector<std::uint8_t> to_vector(const OwnedBytes& b) { return b.to_vec(); }

void expect_error(const IoResult<OwnedBytes>& r, IoErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().message, message);
}

class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() : dir_(tmp_.str()) {}
  // A lazily opened file of `n` pattern bytes.
  LazyFileHandle lazy(const std::string& name, std::size_t n) {
    write_file(tmp_.path() / name, pattern(n));
    auto h = dir_.open_lazy(name);
    EXPECT_TRUE(h.has_value()) << h.error().message;
    return h ? *h : LazyFileHandle();
  }

  TempDir tmp_;
  FsDirectory dir_;
};

TEST_F(DirectoryTest, Exists) {
  write_file(tmp_.path() / "file", pattern(3));
  write_file(tmp_.path() / "fi", pattern(3));
  fs::create_directory(tmp_.path() / "sub");
  struct Case {
    const char* name;
    std::string path;
    bool exists;
  };
  const Case cases[] = {
      {"file", "file", true},
      {"directory", "sub", true},
      {"missing", "missing", false},
      // Paths the platform refuses to examine read as false, never as an error.
      {"below a file (ENOTDIR)", "file/child", false},
      {"name too long", std::string(5000, 'x'), false},
      // Must not be read as "fi", which exists.
      {"embedded nul", std::string("fi\0le", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dir_.exists(c.path), c.exists);
  }
}

TEST_F(DirectoryTest, OpenReadAndOpenLazyReportPlatformErrors) {
  auto r = dir_.open_read("missing.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(r.error().message, testing::missing_file_text());
  EXPECT_EQ(Error(r.error()).message(), "IO error: " + testing::missing_file_text());

  auto l = dir_.open_lazy("missing.terms");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(l.error().message, testing::missing_file_text());

  write_file(tmp_.path() / "a", pattern(3));
  const std::string with_nul("a\0b", 3);  // must not open "a"
  auto nul_read = dir_.open_read(with_nul);
  auto nul_lazy = dir_.open_lazy(with_nul);
  ASSERT_FALSE(nul_read.has_value());
  ASSERT_FALSE(nul_lazy.has_value());
  EXPECT_EQ(nul_read.error().message, "path contains a NUL byte");
  EXPECT_EQ(nul_lazy.error().message, "path contains a NUL byte");
  EXPECT_EQ(nul_lazy.error().kind, IoErrorKind::InvalidInput);

  fs::create_directory(tmp_.path() / "sub");
  auto d = dir_.open_read("sub");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(d.error().message, dir_.join("sub") + " is a directory, not a regular file");
}

TEST_F(DirectoryTest, OpenReadLoadsWholeFile) {
  for (std::size_t n : {0u, 1u, 4096u, 100000u}) {
    SCOPED_TRACE(n);
    write_file(tmp_.path() / "f", pattern(n));
    auto f = dir_.open_read("f");
    ASSERT_OK(f);
    EXPECT_EQ(f->range_start, 0u);
    EXPECT_EQ(f->range_end, n);
    EXPECT_EQ(to_vector(f->read_bytes()), pattern(n));
  }
}

TEST_F(DirectoryTest, LoadedFileWindowsShareTheBuffer) {
  write_file(tmp_.path() / "f", pattern(64));
  OwnedBytes a, b;
  {
    auto f = dir_.open_read("f");
    ASSERT_OK(f);
    a = f->read_bytes();
    b = f->read_bytes();
    LoadedFile window{f->bytes, 8, 16};
    OwnedBytes w = window.read_bytes();
    EXPECT_EQ(w.data(), f->bytes.data());
    EXPECT_EQ(w.to_vec(), part(64, 8, 16));
  }
  // The LoadedFile is gone; both windows still hold the one shared vector.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.as_slice().data(), b.as_slice().data());
  EXPECT_EQ(a.data().use_count(), 2);
  EXPECT_EQ(to_vector(a), pattern(64));
  // to_vec copies.
  EXPECT_NE(a.to_vec().data(), a.as_slice().data());
}

TEST(OwnedBytes, WindowKeepsItsInvariant) {
  auto data = std::make_shared<const std::vector<std::uint8_t>>(pattern(10));
  OwnedBytes mid(data, 2, 5);
  EXPECT_EQ(mid.size(), 3u);
  EXPECT_EQ(mid.as_slice()[0], pattern(10)[2]);
  // A window outside the vector is clamped to an empty one rather than read out of bounds.
  OwnedBytes past(data, 8, 20);
  EXPECT_EQ(past.end(), 10u);
  OwnedBytes reversed(data, 7, 3);
  EXPECT_TRUE(reversed.empty());
  EXPECT_TRUE(OwnedBytes().as_slice().empty());
}

TEST_F(DirectoryTest, LazyRangeBounds) {
  LazyFileHandle h = lazy("f", 15);
  EXPECT_EQ(h.file_size(), 15u);
  auto ok = h.read_bytes_range(10, 15);
  ASSERT_OK(ok);
  EXPECT_EQ(to_vector(*ok), part(15, 10, 15));

  // Refusals touch no file.
  testing::FileReadCounter counter;
  expect_error(h.read_bytes_range(10, 16), IoErrorKind::InvalidInput,
               "Range 10..16 out of bounds (file size: 15)");
  expect_error(h.read_bytes_range(10, 5), IoErrorKind::InvalidInput, "Range 10..5 is reversed");
  expect_error(h.read_bytes_range(0, UINT64_MAX), IoErrorKind::InvalidInput,
               "Range 0..18446744073709551615 out of bounds (file size: 15)");
  expect_error(read_file_range((tmp_.path() / "f").string(), 20, 10), IoErrorKind::InvalidInput,
               "Range 20..10 is reversed");
  EXPECT_EQ(counter.reads(), 0u);
  EXPECT_EQ(counter.opens(), 0u);
}

TEST_F(DirectoryTest, ZeroLengthRanges) {
  LazyFileHandle h = lazy("f", 15);
  for (std::uint64_t at : {0u, 7u, 15u}) {
    SCOPED_TRACE(at);
    auto r = h.read_bytes_range(at, at);
    ASSERT_OK(r);
    EXPECT_TRUE(r->empty());
  }
  FileSlice s(h, 0, 10);
  auto r = s.read_bytes_range(10, 10);
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(DirectoryTest, FileSliceBoundsAndOffsets) {
  LazyFileHandle h = lazy("f", 200);
  FileSlice prefix(h, 0, 100);
  expect_error(prefix.read_bytes_range(90, 110), IoErrorKind::InvalidInput,
               "Range 90..110 out of bounds (slice len: 100)");
  expect_error(prefix.read_bytes_range(50, 40), IoErrorKind::InvalidInput,
               "Range 50..40 is reversed");
  auto ok = prefix.read_bytes_range(90, 100);
  ASSERT_OK(ok);
  EXPECT_EQ(to_vector(*ok), part(200, 90, 100));

  // Offsets are relative to the slice; the handle's own bound still holds behind it.
  FileSlice inner(h, 150, 100);
  auto rel = inner.read_bytes_range(0, 10);
  ASSERT_OK(rel);
  EXPECT_EQ(to_vector(*rel), part(200, 150, 160));
  expect_error(inner.read_bytes_range(40, 60), IoErrorKind::InvalidInput,
               "Range 190..210 out of bounds (file size: 200)");

  // An offset whose sum with the range passes 2^64 is refused, not wrapped.
  FileSlice wrap(h, UINT64_MAX - 5, 100);
  auto w = wrap.read_bytes_range(0, 10);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, IoErrorKind::InvalidInput);
}

TEST_F(DirectoryTest, ShrunkFileGivesEarlyEof) {
  struct Case {
    const char* name;
    std::size_t size, shrunk_to;
    std::uint64_t start, end;
  };
  const Case cases[] = {
      {"small read past new end", 100, 50, 40, 60},
      {"small read wholly past new end", 100, 50, 60, 70},
      {"large read past new end", 3u << 20, 1u << 20, 0, 3u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LazyFileHandle h = lazy("f", c.size);
    fs::resize_file(tmp_.path() / "f", c.shrunk_to);
    expect_error(h.read_bytes_range(c.start, c.end), IoErrorKind::UnexpectedEof, "early eof");
    // Bounds are still those of the size seen at open; what remains reads fine.
    auto head = h.read_bytes_range(0, 10);
    ASSERT_OK(head);
    EXPECT_EQ(to_vector(*head), std::vector<std::uint8_t>(pattern(10)));
  }
}

// A lazily opened file is opened once and held by every copy of its handle: reads keep
// reading that file after it is deleted or replaced on disk, and open nothing. On Windows a
// held file can be deleted, but its name stays until the last handle goes, and what may be
// done with that name meanwhile depends on the system: a rename over it is refused by wine
// and older Windows (access denied) and allowed by newer ones, and a file created under it
// by wine is the held file itself, reopened and truncated. So there a writer writes new files
// under new names, and only the rename is tried: refused, or leaving the reads alone.
TEST_F(DirectoryTest, HeldFileOutlivesDeletionAndReplacement) {
  LazyFileHandle h = lazy("f", 4096);
  LazyFileHandle copy = h;  // copies share the opener, and with it the open file
  EXPECT_EQ(copy.opener().get(), h.opener().get());
  EXPECT_TRUE(h.opener()->holds_handle());
  auto a = h.read_bytes_range(0, 100);
  auto b = copy.read_bytes_range(100, 200);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(a->data(), b->data());
  EXPECT_EQ(a->data().use_count(), 1);

  testing::FileReadCounter counter;
  struct Step {
    const char* name;
    // Makes the change; returns whether the system refused it.
    bool (*change)(const fs::path&);
    bool may_be_refused;
  };
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  std::vector<Step> steps = {
      {"deleted", [](const fs::path& p) { return !fs::remove(p); }, false},
  };
  if (!windows) {
    steps.push_back({"replaced by a new file",
                     [](const fs::path& p) {
                       write_file(p, std::vector<std::uint8_t>(64, 0xAB));
                       return false;
                     },
                     false});
  }
  steps.push_back({"replaced by a rename",
                   [](const fs::path& p) {
                     write_file(p.string() + ".new", std::vector<std::uint8_t>(8, 0xCD));
                     std::error_code ec;
                     fs::rename(p.string() + ".new", p, ec);
                     return static_cast<bool>(ec);
                   },
                   windows});
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const bool refused = step.change(tmp_.path() / "f");
    if (!step.may_be_refused) {
      EXPECT_FALSE(refused);
    }
    auto r = copy.read_bytes_range(4000, 4096);
    ASSERT_OK(r);
    EXPECT_EQ(to_vector(*r), part(4096, 4000, 4096));
    auto empty = h.read_bytes_range(3, 3);
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty());
  }
  EXPECT_EQ(counter.opens(), 0u);
}

// An opener that knows only a path (read_file_range) opens the file for each read: it sees
// what the path names now, and a missing file fails, also for an empty range.
TEST_F(DirectoryTest, BarePathOpensForEachRead) {
  write_file(tmp_.path() / "f", pattern(64));
  const std::string path = (tmp_.path() / "f").string();
  LazyFileHandle h(std::make_shared<const FileOpener>(path), 64);
  EXPECT_FALSE(h.opener()->holds_handle());
  testing::FileReadCounter counter;
  auto a = h.read_bytes_range(0, 4);
  ASSERT_OK(a);
  EXPECT_EQ(to_vector(*a), part(64, 0, 4));
  write_file(tmp_.path() / "f", std::vector<std::uint8_t>(64, 0xAB));
  auto b = h.read_bytes_range(0, 4);
  ASSERT_OK(b);
  EXPECT_EQ(to_vector(*b), std::vector<std::uint8_t>(4, 0xAB));
  EXPECT_EQ(counter.opens(), 2u);
  fs::remove(tmp_.path() / "f");
  auto gone = h.read_bytes_range(3, 3);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, IoErrorKind::NotFound);
}

// Writes the file again in place with other bytes of the same size, until the system gives it
// another last-write time than it had (a clock that counts in ticks may give a write in the
// same tick the same time).
void write_again_in_place(const fs::path& p) {
  const auto before = fs::last_write_time(p);
  for (int i = 0; i < 10000 && fs::last_write_time(p) == before; ++i) {
    write_file(p, std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(i)));
  }
  EXPECT_NE(fs::last_write_time(p), before);
}

// A file that could hold no handle when it was opened (none to spare) is read by one open per
// read, each checking that the path still names the file first opened, with its size: another
// file under the name, or the file grown, fails the read instead of mixing two files.
TEST_F(DirectoryTest, UnheldFileReadsOnlyTheFileItOpened) {
  const fs::path file = tmp_.path() / "f";
  const std::string path = file.string();
  const std::string replaced = path + " was replaced since the index opened it";
  struct Step {
    const char* name;
    void (*change)(const fs::path&);
    bool refused;
  };
  const Step steps[] = {
      {"unchanged", [](const fs::path&) {}, false},
      {"replaced by another file of the same size",
       [](const fs::path& p) {
         // Made before the old file goes, so that it cannot take over the old file's number.
         write_file(p.string() + ".new", std::vector<std::uint8_t>(64, 0xAB));
         fs::rename(p.string() + ".new", p);
       },
       true},
      {"grown in place",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; },
       true},
      {"written again in place at the same size", &write_again_in_place, true},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    write_file(file, pattern(64));
    auto identity = file_access::file_identity(path);
    ASSERT_OK(identity);
    EXPECT_EQ(identity->size, 64u);
    // Nothing was given back since: the reads do not try to hold the file.
    LazyFileHandle h(
        std::make_shared<const FileOpener>(path, *identity, file_access::handle_releases()), 64);
    step.change(file);
    testing::FileReadCounter counter;
    for (int i = 0; i < 2; ++i) {
      auto r = h.read_bytes_range(8, 16);
      if (!step.refused) {
        ASSERT_OK(r);
        EXPECT_EQ(to_vector(*r), part(64, 8, 16));
      } else if (fs::exists(file)) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(r.error().message, replaced);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
      }
    }
    EXPECT_EQ(counter.opens(), 2u);
    EXPECT_FALSE(h.opener()->holds_handle());
  }
}

// Once a held handle has been given back, a file read without one takes a handle again at its
// next read (still the file first opened), and reads on it from then on; a replaced file is
// refused then as well.
TEST_F(DirectoryTest, UnheldFileHoldsItsFileOnceHandlesAreGivenBack) {
  write_file(tmp_.path() / "f", pattern(64));
  write_file(tmp_.path() / "g", pattern(64));
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "same file");
    const fs::path file = tmp_.path() / (replace ? "g" : "f");
    const std::string path = file.string();
    auto identity = file_access::file_identity(path);
    ASSERT_OK(identity);
    LazyFileHandle h(
        std::make_shared<const FileOpener>(path, *identity, file_access::handle_releases()), 64);
    ASSERT_OK(h.read_bytes_range(0, 4));  // one open for the read
    EXPECT_FALSE(h.opener()->holds_handle());
    if (replace) {
      write_file(path + ".new", pattern(64));
      fs::rename(path + ".new", file);
    }
    {
      auto other = file_access::FileHandle::open((tmp_.path() / "f").string());
      ASSERT_OK(other);
    }  // given back
    testing::FileReadCounter counter;
    auto r = h.read_bytes_range(60, 64);
    if (replace) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, path + " was replaced since the index opened it");
      EXPECT_FALSE(h.opener()->holds_handle());
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(to_vector(*r), part(64, 60, 64));
    EXPECT_TRUE(h.opener()->holds_handle());
    ASSERT_OK(h.read_bytes_range(0, 64));
    EXPECT_EQ(counter.opens(), 1u);  // the handle taken; the second read used it
    EXPECT_EQ(counter.reads(), 2u);
  }
}

// A read that claims the retry of a file read without a handle, and whose try then fails to
// allocate, hands the retry back: the next read holds the file, though no handle was given back
// in between. Every allocation of the read is failed in turn.
TEST_F(DirectoryTest, ARetryCutShortByAnAllocationFailureIsTriedAgain) {
  write_file(tmp_.path() / "f", pattern(64));
  const std::string path = (tmp_.path() / "f").string();
  auto identity = file_access::file_identity(path);
  ASSERT_OK(identity);
  std::size_t failed = 0;
  for (std::size_t n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    const FileOpener opener(path, *identity, file_access::handle_releases());
    ASSERT_OK(file_access::FileHandle::open(path));  // given back at once: a retry is due
    std::vector<std::uint8_t> out(4);
    fail_nth_allocation(n);
    bool threw = false;
    try {
      (void)opener.read_into(60, out);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!stop_failing()) {
      EXPECT_TRUE(opener.holds_handle());  // the read made fewer than n allocations
      break;
    }
    ++failed;
    EXPECT_TRUE(threw);
    EXPECT_FALSE(opener.holds_handle());
    testing::FileReadCounter counter;
    ASSERT_OK(opener.read_into(60, out));
    EXPECT_EQ(out, part(64, 60, 64));
    EXPECT_TRUE(opener.holds_handle());
    EXPECT_EQ(counter.opens(), 1u);  // the retry's open; the read went to the handle
  }
  EXPECT_GT(failed, 0u);
}

// The POSIX rule and texts; the Windows ones are tested in file_access_win32_test.cpp.
#ifndef _WIN32
TEST(FileAccess, JoinFollowsThePlatformRule) {
  struct Case {
    const char* root;
    const char* path;
    const char* joined;
  };
  const Case cases[] = {
      {"/idx", "schema.json", "/idx/schema.json"},
      {"/idx/", "schema.json", "/idx/schema.json"},
      {"idx", "a/b", "idx/a/b"},
      {"/idx", "/etc/other", "/etc/other"},
      {"", "schema.json", "schema.json"},
      {"/idx", "", "/idx/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    EXPECT_EQ(file_access::join(c.root, c.path), c.joined);
    EXPECT_EQ(FsDirectory(c.root).join(c.path), c.joined);
  }
}

TEST(OsError, TextCodeAndKind) {
  struct Case {
    int code;
    IoErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {EPERM, IoErrorKind::PermissionDenied, "Operation not permitted (os error 1)"},
      {EISDIR, IoErrorKind::Other, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    IoError e = os_error(c.code);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.os_code, c.code);
  }
  // A code the platform has no text for still gets a message ending in its number.
  const std::string unknown = os_error(99999).message;
  EXPECT_TRUE(unknown.ends_with(" (os error 99999)")) << unknown;
}

#endif  // _WIN32

}  // namespace
}  // namespace kavori

// What only the Windows file-access layer does: UTF-16 paths, long paths, the system's error
// texts and codes, and handles shared for deletion.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "directories/file_access.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "directories/directory.h"
#include "support/test_util.h"

namespace kavori {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return v;
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A UTF-8 path as the library receives it (std::filesystem converts to UTF-16 for the OS).
std::string utf8(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Bytes [from, to) of pattern(n).
std::vector<std::uint8_t> part(std::size_t n, std::size_t from, std::size_t to) {
  const auto p = pattern(n);
  return std::vector<std::uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(from),
                                   p.begin() + static_cast<std::ptrdiff_t>(to));
}

std::vector<std::uint8_t> read_at(const file_access::FileHandle& h, std::uint64_t offset,
                                  std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto r = h.read_exact_at(offset, out);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return out;
}

TEST(Win32FileAccess, NonAsciiPaths) {
  TempDir tmp;
  const fs::path dir = tmp.path() / fs::path(u8"índice-日本-Ω");
  fs::create_directory(dir);
  const fs::path file = dir / fs::path(u8"straße-😀.json");
  write_file(file, pattern(300));
  const std::string path = utf8(file);

  EXPECT_TRUE(file_access::exists(path));
  EXPECT_TRUE(file_access::exists(utf8(dir)));
  auto identity = file_access::file_identity(path);
  ASSERT_OK(identity);
  EXPECT_EQ(identity->size, 300u);
  auto whole = file_access::read_whole(path);
  ASSERT_OK(whole);
  EXPECT_EQ(*whole, pattern(300));
  auto h = file_access::FileHandle::open(path);
  ASSERT_OK(h);
  EXPECT_EQ(read_at(*h, 290, 10), part(300, 290, 300));

  // The directory layer joins a non-ASCII root with the platform's separator.
  FsDirectory d(utf8(dir));
  auto loaded = d.open_read(utf8(file.filename()));
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->read_bytes().to_vec(), pattern(300));
}

TEST(Win32FileAccess, PathsTheOsMustNotSee) {
  TempDir tmp;
  write_file(tmp.path() / "a", pattern(3));
  const std::string base = utf8(tmp.path()) + "\\";
  const struct {
    const char* name;
    std::string path;
    const char* message;
  } cases[] = {
      {"lone continuation byte", base + "\x80", "path is not valid UTF-8"},
      {"truncated sequence", base + "a\xc3", "path is not valid UTF-8"},
      {"encoded surrogate", base + "\xed\xa0\x80", "path is not valid UTF-8"},
      {"NUL byte", base + std::string("a\0b", 3), "path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(file_access::exists(c.path));
    auto whole = file_access::read_whole(c.path);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(whole.error().message, c.message);
    auto h = file_access::FileHandle::open(c.path);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message, c.message);
    auto identity = file_access::file_identity(c.path);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().message, c.message);
  }
}

// A path past the classic 260-character limit works as a short one does, with either separator.
TEST(Win32FileAccess, LongPaths) {
  TempDir tmp;
  fs::path dir = tmp.path();
  for (int i = 0; i < 8; ++i) dir /= std::string(40, static_cast<char>('a' + i));
  fs::create_directories(fs::path(L"\\\\?\\" + fs::absolute(dir).wstring()));
  const fs::path file = dir / "segment.store";
  write_file(fs::path(L"\\\\?\\" + fs::absolute(file).wstring()), pattern(5000));
  std::string path = utf8(file);
  ASSERT_GT(path.size(), 300u);
  for (const std::string& p : {path, fs::path(path).generic_string()}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(file_access::exists(p));
    auto identity = file_access::file_identity(p);
    ASSERT_OK(identity);
    EXPECT_EQ(identity->size, 5000u);
    auto whole = file_access::read_whole(p);
    ASSERT_OK(whole);
    EXPECT_EQ(*whole, pattern(5000));
    std::vector<std::uint8_t> range(100);
    ASSERT_OK(file_access::read_range_into(p, 4900, range));
    EXPECT_EQ(range, part(5000, 4900, 5000));
  }
  // ".." is resolved before the verbatim prefix is put on.
  const std::string dotted = utf8(dir) + "\\..\\" + utf8(dir.filename()) + "\\segment.store";
  EXPECT_TRUE(file_access::exists(dotted));
  std::error_code ec;
  fs::remove_all(fs::path(L"\\\\?\\" + fs::absolute(tmp.path()).wstring()), ec);
}

// The system's own text for the code, then " (os error N)" with the Windows code.
void expect_os_error(const IoError& e, int code, IoErrorKind kind) {
  EXPECT_EQ(e.os_code, code);
  EXPECT_EQ(e.kind, kind);
  const std::string message(e.message.view());
  const std::string suffix = " (os error " + std::to_string(code) + ")";
  ASSERT_TRUE(message.ends_with(suffix)) << message;
  const std::string text = message.substr(0, message.size() - suffix.size());
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text.back(), ' ');
}

TEST(Win32FileAccess, ErrorTextsOfMissingFilesAndDirectories) {
  TempDir tmp;
  const std::string missing = utf8(tmp.path() / "missing.terms");
  auto h = file_access::FileHandle::open(missing);
  ASSERT_FALSE(h.has_value());
  expect_os_error(h.error(), 2, IoErrorKind::NotFound);  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(h.error().message, testing::missing_file_text());
  EXPECT_FALSE(file_access::exists(missing));
  auto identity = file_access::file_identity(missing);
  ASSERT_FALSE(identity.has_value());
  expect_os_error(identity.error(), 2, IoErrorKind::NotFound);

  // A missing directory on the way: ERROR_PATH_NOT_FOUND.
  auto deep = file_access::read_whole(utf8(tmp.path() / "nowhere" / "schema.json"));
  ASSERT_FALSE(deep.has_value());
  expect_os_error(deep.error(), 3, IoErrorKind::NotFound);

  // A directory given as a file: no read is tried.
  fs::create_directory(tmp.path() / "sub");
  const std::string sub = utf8(tmp.path() / "sub");
  auto d = file_access::read_whole(sub);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(d.error().message, sub + " is a directory, not a regular file");
  EXPECT_EQ(Error(d.error()).message(), "IO error: " + sub + " is a directory, not a regular file");
  EXPECT_TRUE(file_access::exists(utf8(tmp.path() / "sub")));
}

// Every way the layer opens a file, as the errors it ends with (none when all succeeded).
std::vector<IoError> errors_of_every_open(const std::string& path) {
  std::vector<IoError> errors;
  auto whole = file_access::read_whole(path);
  if (!whole) errors.push_back(whole.error());
  auto h = file_access::FileHandle::open(path);
  if (!h) errors.push_back(h.error());
  std::uint8_t byte = 0;
  auto range = file_access::read_range_into(path, 0, std::span(&byte, 1));
  if (!range) errors.push_back(range.error());
  auto identity = file_access::file_identity(path);
  if (!identity) errors.push_back(identity.error());
  auto lazy = FsDirectory("").open_lazy(path);
  if (!lazy) errors.push_back(lazy.error());
  return errors;
}

// A named pipe, a device and a directory are refused by every way the layer opens a file, at
// once (a read of a pipe or a console may block), with the text that POSIX gives them. The
// pipe is never opened: each of its instances is still waiting for its first client.
TEST(Win32FileAccess, PipesDevicesAndDirectoriesAreRefused) {
  TempDir tmp;
  const std::string pipe = "\\\\.\\pipe\\kavori-test-" + std::to_string(::GetCurrentProcessId());
  // One instance of the pipe for each open below: a client takes one for good.
  std::vector<HANDLE> servers;
  for (int i = 0; i < 5; ++i) {
    HANDLE server = ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT,
                                       PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no named pipe: " << ::GetLastError();
    servers.push_back(server);
  }
  const std::string sub = utf8(tmp.path() / "sub");
  fs::create_directory(sub);
  const struct {
    std::string path;
    const char* what;
  } cases[] = {
      {pipe, "a FIFO"},
      {"NUL", "a character device"},
      {sub, "a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<IoError> errors = errors_of_every_open(c.path);
    ASSERT_EQ(errors.size(), 5u);
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(e.message, c.path + " is " + c.what + ", not a regular file");
    }
  }
  for (HANDLE server : servers) {
    // A server without a nonblocking client so far: "listening"; one whose client came
    // (and went): "connected" or "no data".
    EXPECT_FALSE(::ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
    ::CloseHandle(server);
  }
}

// The names under which Windows finds a device in any folder, and the device namespace, are
// refused from the path alone: the OS is asked nothing (a question about a device's name opens
// the device). Names that merely look like them are ordinary files.
TEST(Win32FileAccess, DeviceNamesAreRefusedBeforeTheOsSeesThem) {
  TempDir tmp;
  const std::string base = utf8(tmp.path()) + "\\";
  const struct {
    std::string path;
    const char* what;
  } devices[] = {
      {"NUL", "a character device"},
      {"nul.json", "a character device"},
      {base + "CON", "a character device"},
      {base + "prn.terms", "a character device"},
      {base + "Aux  .store", "a character device"},
      {base + "COM1", "a character device"},
      {base + "com9.meta", "a character device"},
      {base + "LPT0", "a character device"},
      {base + "lpt5.tar.gz", "a character device"},
      {base + "COM\xc2\xb9", "a character device"},       // COM with superscript one
      {base + "lpt\xc2\xb3.post", "a character device"},  // lpt with superscript three
      {base + "CONIN$", "a character device"},
      {base + "NUL:", "a character device"},
      {"C:nul", "a character device"},
      {base + "COM2\\schema.json", "a character device"},  // any component
      {base + "AUX/segments.json", "a character device"},
      {"\\\\.\\COM1", "a character device"},
      {"\\\\.\\PhysicalDrive0", "a special file"},
      {"\\\\?\\GLOBALROOT\\Device\\Null", "a special file"},
      {"\\\\.\\", "a special file"},
      {"//./pipe/kavori", "a FIFO"},
      {"\\\\?\\pipe\\kavori", "a FIFO"},
      {"\\\\server\\pipe\\kavori", "a FIFO"},
      {"\\\\?\\UNC\\server\\PIPE\\kavori", "a FIFO"},
      {"\\\\.\\mailslot\\kavori", "a special file"},
      // The object manager's namespace, and the root of every device in it.
      {"\\??\\C:\\schema.json", "a special file"},
      {"\\??\\GLOBALROOT\\Device\\Null", "a special file"},
      {"/?\?/C:/schema.json", "a special file"},  // "\?" keeps "??/" from reading as a trigraph
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\schema.json", "a special file"},
      {"\\\\.\\GLOBALROOT\\Device\\Null", "a special file"},
      // A drive or a volume alone under a device prefix is the volume itself.
      {"\\\\.\\C:", "a block device"},
      {"\\\\?\\C:", "a block device"},
      {"//./c:", "a block device"},
      {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}", "a block device"},
      {"\\\\.\\Volume{01234567-89ab-cdef-0123-456789abcdef}", "a block device"},
  };
  for (const auto& c : devices) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(file_access::exists(c.path));
    const std::vector<IoError> errors = errors_of_every_open(c.path);
    ASSERT_EQ(errors.size(), 5u);
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(e.message, c.path + " is " + c.what + ", not a regular file");
    }
  }
  // Near misses are names of files like any other, also by the verbatim prefix.
  for (const char* name : {"COM10", "NULL", "CONSOLE", "LPT", "auxiliary.json", "con-fig", "COM1x",
                           "PRN_", "COM\xc2\xb4"}) {
    SCOPED_TRACE(name);
    const fs::path file = tmp.path() / fs::path(reinterpret_cast<const char8_t*>(name));
    write_file(file, pattern(7));
    for (const std::string& p :
         {utf8(file), "\\\\?\\" + utf8(fs::absolute(file).make_preferred())}) {
      SCOPED_TRACE(p);
      EXPECT_TRUE(file_access::exists(p));
      EXPECT_TRUE(errors_of_every_open(p).empty());
      auto whole = file_access::read_whole(p);
      ASSERT_OK(whole);
      EXPECT_EQ(*whole, pattern(7));
    }
  }
}

// Whether this runs under wine, and the path by which a Windows program under it names the Unix
// path `unix_path` (empty elsewhere).
std::string wine_dos_path(const char* unix_path) {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (ntdll == nullptr || kernel32 == nullptr ||
      ::GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    return {};
  }
  using ToDos = WCHAR*(CDECL*)(const char*);
  const auto to_dos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "wine_get_dos_file_name")));
  if (to_dos == nullptr) return {};
  WCHAR* dos = to_dos(unix_path);
  if (dos == nullptr) return {};
  const std::string path = utf8(fs::path(dos));
  ::HeapFree(::GetProcessHeap(), 0, dos);
  return path;
}

// A link is followed by reading it, and what it leads to is checked like any path before it is
// opened: a link to a device is refused by every way the layer opens a file, and a link to a
// file reads the file. Under wine a Unix link is followed by the OS itself (wine shows no link)
// and the device it leads to is refused from the entry opened with the right to read its
// attributes alone; the build makes that link (KV_UNIX_LINK_TO_DEVICE), since a Windows program
// under wine can make none. On Windows the test makes its links itself, where it may.
TEST(Win32FileAccess, LinksToDevicesAreRefused) {
  TempDir tmp;
  std::vector<std::pair<std::string, const char*>> cases;
#ifdef KV_UNIX_LINK_TO_DEVICE
  const std::string wine_link = wine_dos_path(KV_UNIX_LINK_TO_DEVICE);
  if (!wine_link.empty()) cases.emplace_back(wine_link, "a character device");
#endif
  if (cases.empty() && wine_dos_path("/").empty()) {
    write_file(tmp.path() / "file", pattern(9));
    const struct {
      const char* name;
      const wchar_t* target;
      const char* what;  // null: the file's bytes
    } links[] = {
        {"to-nul", L"\\\\.\\NUL", "a character device"},
        {"to-globalroot", L"\\\\?\\GLOBALROOT\\Device\\Null", "a special file"},
        {"to-file", L"file", nullptr},
    };
    for (const auto& l : links) {
      const fs::path link = tmp.path() / l.name;
      if (!::CreateSymbolicLinkW(link.wstring().c_str(), l.target,
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no symbolic link may be made here: " << ::GetLastError();
      }
      if (l.what != nullptr) {
        cases.emplace_back(utf8(link), l.what);
      } else {
        EXPECT_TRUE(errors_of_every_open(utf8(link)).empty());
      }
    }
  }
  ASSERT_FALSE(cases.empty());
  for (const auto& [path, what] : cases) {
    SCOPED_TRACE(path);
    const std::vector<IoError> errors = errors_of_every_open(path);
    ASSERT_EQ(errors.size(), 5u);
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(e.message, path + " is " + what + ", not a regular file");
    }
  }
}

// A file held open and the same file found by path have one identity: volume serial number,
// file index and size; another file has another.
TEST(Win32FileAccess, FileIdentities) {
  TempDir tmp;
  write_file(tmp.path() / "a", pattern(10));
  write_file(tmp.path() / "b", pattern(10));
  const std::string a = utf8(tmp.path() / "a");
  auto held = file_access::FileHandle::open(a);
  ASSERT_OK(held);
  auto by_path = file_access::file_identity(a);
  ASSERT_OK(by_path);
  EXPECT_EQ(held->identity(), *by_path);
  EXPECT_EQ(by_path->size, 10u);
  auto other = file_access::file_identity(utf8(tmp.path() / "b"));
  ASSERT_OK(other);
  EXPECT_NE(*other, *by_path);
  std::vector<std::uint8_t> out(4);
  EXPECT_TRUE(file_access::read_range_into(a, *by_path, 2, out).has_value());
  auto refused = file_access::read_range_into(utf8(tmp.path() / "b"), *by_path, 2, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message,
            utf8(tmp.path() / "b") + " was replaced since the index opened it");
}

// A file written again in place at the same size, its last-write time then set back to what
// it was, is another file: its change time, which no one can set, differs; a read that expects
// the file as it was is refused.
TEST(Win32FileAccess, AFileWrittenAgainWithItsTimeSetBackIsAnotherFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "seg.store";
  const std::string path = utf8(file);
  write_file(file, pattern(10));
  auto before = file_access::file_identity(path);
  ASSERT_OK(before);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
  const FILETIME written = data.ftLastWriteTime;
  // Written again until the last-write time moves (a coarse clock may give the same tick).
  for (int i = 0; i < 10000; ++i) {
    write_file(file, std::vector<std::uint8_t>(10, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
    if (::CompareFileTime(&data.ftLastWriteTime, &written) != 0) break;
  }
  ASSERT_NE(::CompareFileTime(&data.ftLastWriteTime, &written), 0);
  {
    const HANDLE h = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const bool set = ::SetFileTime(h, nullptr, nullptr, &written);
    ::CloseHandle(h);
    ASSERT_TRUE(set);
  }
  auto after = file_access::file_identity(path);
  ASSERT_OK(after);
  ASSERT_EQ(after->file, before->file);
  ASSERT_EQ(after->size, before->size);
  ASSERT_EQ(after->modified_s, before->modified_s);
  ASSERT_EQ(after->modified_ns, before->modified_ns);
  EXPECT_NE(*after, *before);
  std::vector<std::uint8_t> out(4);
  auto refused = file_access::read_range_into(path, *before, 2, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, path + " was replaced since the index opened it");
  EXPECT_TRUE(file_access::read_range_into(path, *after, 2, out).has_value());
}

TEST(Win32FileAccess, OsErrorCodesAndKinds) {
  const struct {
    int code;
    IoErrorKind kind;
  } cases[] = {
      {2, IoErrorKind::NotFound},          // ERROR_FILE_NOT_FOUND
      {3, IoErrorKind::NotFound},          // ERROR_PATH_NOT_FOUND
      {5, IoErrorKind::PermissionDenied},  // ERROR_ACCESS_DENIED
      {32, IoErrorKind::Other},            // ERROR_SHARING_VIOLATION
      {4, IoErrorKind::Other},             // ERROR_TOO_MANY_OPEN_FILES
      {87, IoErrorKind::Other},            // ERROR_INVALID_PARAMETER
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    expect_os_error(os_error(c.code), c.code, c.kind);
  }
  const std::string unknown(os_error(99999).message.view());
  EXPECT_TRUE(unknown.ends_with(" (os error 99999)")) << unknown;

  EXPECT_TRUE(file_access::is_handle_exhaustion(os_error(4)));
  EXPECT_FALSE(file_access::is_handle_exhaustion(os_error(2)));
  EXPECT_FALSE(file_access::is_handle_exhaustion(os_error(8)));  // not enough memory
}

TEST(Win32FileAccess, JoinFollowsThePlatformRule) {
  const struct {
    const char* root;
    const char* path;
    const char* joined;
  } cases[] = {
      {"C:\\idx", "schema.json", "C:\\idx\\schema.json"},
      {"C:\\idx\\", "schema.json", "C:\\idx\\schema.json"},
      {"C:/idx/", "schema.json", "C:/idx/schema.json"},
      {"idx", "a", "idx\\a"},
      {"C:\\idx", "D:\\other", "D:\\other"},
      {"C:\\idx", "D:rel", "D:rel"},
      {"C:\\idx", "\\\\server\\share\\f", "\\\\server\\share\\f"},
      {"C:\\idx", "\\top", "C:\\top"},
      {"C:\\idx", "/top", "C:/top"},
      {"C:", "f", "C:f"},
      {"", "schema.json", "schema.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    EXPECT_EQ(file_access::join(c.root, c.path), c.joined);
  }
}

// A reader's handle does not stop a writer from deleting the file, and reads on the handle go
// on with the bytes it opened. Replacing the held file by a rename is refused under wine (and
// older Windows) with ERROR_ACCESS_DENIED; newer Windows may allow it. Once the handle is gone
// both work.
TEST(Win32FileAccess, HeldFilesCanBeDeleted) {
  TempDir tmp;
  const fs::path file = tmp.path() / "seg.store";
  write_file(file, pattern(4096));
  auto h = file_access::FileHandle::open(utf8(file));
  ASSERT_OK(h);

  std::error_code ec;
  EXPECT_TRUE(fs::remove(file, ec)) << ec.message();
  EXPECT_EQ(read_at(*h, 1000, 96), part(4096, 1000, 1096));
  auto size = h->size();
  ASSERT_OK(size);
  EXPECT_EQ(*size, 4096u);
  *h = file_access::FileHandle();
  EXPECT_FALSE(file_access::exists(utf8(file)));

  // A rename over a held file: either refused with access denied, or done (the handle keeps the
  // old bytes).
  write_file(file, pattern(100));
  write_file(tmp.path() / "new", std::vector<std::uint8_t>(10, 0xee));
  auto held = file_access::FileHandle::open(utf8(file));
  ASSERT_OK(held);
  fs::rename(tmp.path() / "new", file, ec);
  if (ec) {
    // ERROR_ACCESS_DENIED, which std::filesystem reports as its errno counterpart.
    EXPECT_EQ(ec, std::errc::permission_denied) << ec.message();
  }
  EXPECT_EQ(read_at(*held, 0, 100), pattern(100));
  held = file_access::FileHandle();
  if (ec) {
    fs::rename(tmp.path() / "new", file, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  auto now = file_access::read_whole(utf8(file));
  ASSERT_OK(now);
  EXPECT_EQ(*now, std::vector<std::uint8_t>(10, 0xee));
}

// Positional reads share no file position: threads reading one handle at once each get their
// own range.
TEST(Win32FileAccess, ConcurrentReadsOnOneHandle) {
  TempDir tmp;
  const std::size_t n = 1 << 16;
  write_file(tmp.path() / "f", pattern(n));
  auto h = file_access::FileHandle::open(utf8(tmp.path() / "f"));
  ASSERT_OK(h);
  const auto expected = pattern(n);
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> out(1000);
      for (std::size_t i = 0; i < 200; ++i) {
        const std::size_t offset =
            (i * 4099 + static_cast<std::size_t>(t) * 777) % (n - out.size());
        if (!h->read_exact_at(offset, out) ||
            !std::equal(out.begin(), out.end(),
                        expected.begin() + static_cast<std::ptrdiff_t>(offset))) {
          ++bad[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));

  // Past the end: "early eof"; an offset no file can have: the OS's invalid parameter.
  std::vector<std::uint8_t> out(10);
  auto eof = h->read_exact_at(n - 5, out);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message, "early eof");
  auto beyond = h->read_exact_at(n + 100, out);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message, "early eof");
  auto huge = h->read_exact_at(~0ull - 3, out);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().os_code, 87);
  // A handle that holds nothing fails every read.
  file_access::FileHandle none;
  auto r = none.read_exact_at(0, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, 6);  // ERROR_INVALID_HANDLE
}

}  // namespace
}  // namespace kavori

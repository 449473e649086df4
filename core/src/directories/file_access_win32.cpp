// The Windows file-access layer: the only translation unit that calls Win32 for files.
//
// Paths arrive as UTF-8 and are converted to UTF-16 for the wide API; a path that is not
// valid UTF-8 or holds a NUL byte is refused before the OS sees it. Long paths are given the
// "\\?\" prefix after the OS has made them absolute. Every file is opened read-only and shared
// for reading, writing and deletion, so a writer may delete or replace a file while it is read.
// Reads are positional (ReadFile with an OVERLAPPED offset), so concurrent reads of one handle
// share no file position. Every handle is owned (OwnedHandle, FileHandle) from the moment the
// OS gives it, so that no failure, an allocation's included, leaves one open.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directories/file_access.h"
#include "directories/file_access_hooks.h"
#include "directories/file_access_platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

namespace kavori {

namespace {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD (the OS's texts hold none).
std::string to_utf8(const wchar_t* text, int len) {
  if (len <= 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, len, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's own text for `code`, without the line break FormatMessage ends it with.
std::string system_message(DWORD code) {
  wchar_t buf[512];
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  return to_utf8(buf, static_cast<int>(n));
}

}  // namespace

IoError os_error(int code) {
  const auto win_code = static_cast<DWORD>(code);
  std::string message = system_message(win_code);
  if (message.empty()) message = "Unknown error " + std::to_string(win_code);
  message += " (os error ";
  message += std::to_string(win_code);
  message += ')';
  IoErrorKind kind = IoErrorKind::Other;
  switch (win_code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      kind = IoErrorKind::NotFound;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      kind = IoErrorKind::PermissionDenied;
      break;
    // A sharing or lock violation says another process holds the file in a way that excludes
    // reading: busy, not forbidden, so like EBUSY on POSIX it stays "other".
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    default:
      break;
  }
  return IoError{kind, std::move(message), code};
}

namespace file_access {

namespace {

IoError last_error() { return os_error(static_cast<int>(::GetLastError())); }

// The UTF-16 path `wide` as the wide API wants it: as it is below the classic length limit,
// absolute and "\\?\"-prefixed above it.
[[nodiscard]] IoResult<std::wstring> for_the_os(std::wstring wide) {
  // Device and verbatim paths ("\\?\", "\\.\") go to the OS as they are.
  if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
  // Below the classic limit the path is used as given, relative or not.
  constexpr std::size_t SHORT_PATH = MAX_PATH - 12;
  if (wide.size() < SHORT_PATH) return wide;
  // A verbatim path is taken literally (no "/", ".", ".." handling, no current directory), so
  // the OS first makes the path absolute and normal; then the prefix lifts the length limit.
  DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return std::unexpected(last_error());
  std::wstring full(need, L'\0');
  DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return std::unexpected(last_error());
  full.resize(got);
  if (full.size() < SHORT_PATH || full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
    return full;
  }
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The path as the wide API wants it: UTF-16, absolute and "\\?\"-prefixed when it is too long
// for the classic limit. Refuses a NUL byte (the OS would read a shorter name) and bytes that
// are not UTF-8 (they name no file).
[[nodiscard]] IoResult<std::wstring> wide_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(invalid_input("path contains a NUL byte"));
  }
  if (path.empty()) return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
  if (path.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(invalid_input("path is too long"));
  }
  const int len = static_cast<int>(path.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), len, nullptr, 0);
  if (n <= 0) return std::unexpected(invalid_input("path is not valid UTF-8"));
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), len, wide.data(), n);

  return for_the_os(std::move(wide));
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

[[nodiscard]] bool is_sep(char c) { return c == '\\' || c == '/'; }

[[nodiscard]] bool equals_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether a path component names one of the devices that Windows finds under a reserved name
// in any folder: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9 and LPT0-LPT9, also with the
// superscript digits 1, 2 and 3, in any case, and whatever follows the name's first dot or
// colon ("nul.json", "COM1:"), trailing blanks before it ignored.
[[nodiscard]] bool is_reserved_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ignoring_case(base, name)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3);
  if (!equals_ignoring_case(stem, "COM") && !equals_ignoring_case(stem, "LPT")) return false;
  const std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // U+00B9, U+00B2 and U+00B3 in UTF-8.
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

// Refuses, from the path alone, what can only name a device: a reserved device name as any
// component; under the device or verbatim prefix ("\\.\", "\\?\") anything but a drive, a
// volume or a UNC share, nor a bare drive or volume; the object manager's namespace ("\\??\");
// and a share's pipes and mailslots ("\\server\pipe\..."). Asking the OS anything about such
// a path would already open the device. `name` is checked; the refusal names `path`.
[[nodiscard]] IoStatus refuse_device_names(std::string_view name, const std::string& path) {
  std::vector<std::string_view> components;
  for (std::size_t at = 0; at <= name.size();) {
    std::size_t end = at;
    while (end < name.size() && !is_sep(name[end])) ++end;
    components.emplace_back(name.data() + at, end - at);
    at = end + 1;
  }
  // "C:nul" is the device too: the drive of a drive-relative path is no part of the name.
  std::string_view& head = components.front();
  if (head.size() > 2 && head[1] == ':') head.remove_prefix(2);
  for (const std::string_view c : components) {
    if (is_reserved_device_name(c)) {
      return std::unexpected(not_a_regular_file(path, "a character device"));
    }
  }
  // "\\??\..." is the object manager's own namespace, reached past every check of a path.
  if (components.size() >= 2 && components[0].empty() && components[1] == "??") {
    return std::unexpected(not_a_regular_file(path, "a special file"));
  }
  // "\\x\..." splits into "", "", "x", ...
  if (components.size() < 3 || !components[0].empty() || !components[1].empty()) return {};
  const std::string_view first = components[2];
  auto pipe_or_mailslot = [&](std::string_view share) -> IoStatus {
    if (equals_ignoring_case(share, "pipe"))
      return std::unexpected(not_a_regular_file(path, "a FIFO"));
    if (equals_ignoring_case(share, "mailslot")) {
      return std::unexpected(not_a_regular_file(path, "a special file"));
    }
    return {};
  };
  if (first == "." || first == "?") {
    if (components.size() < 4) return std::unexpected(not_a_regular_file(path, "a special file"));
    const std::string_view root = components[3];
    const bool drive = root.size() == 2 && root[1] == ':' &&
                       ((root[0] >= 'A' && root[0] <= 'Z') || (root[0] >= 'a' && root[0] <= 'z'));
    const bool volume = root.size() > 7 && equals_ignoring_case(root.substr(0, 7), "Volume{");
    if (drive || volume) {
      // A drive or volume alone ("\\.\C:", "\\?\Volume{...}") is the volume's device; only
      // what lies below its root ("\\?\C:\...") is a file system's entry.
      if (components.size() < 5) return std::unexpected(not_a_regular_file(path, "a block device"));
      return {};
    }
    if (equals_ignoring_case(root, "UNC")) {
      return components.size() > 5 ? pipe_or_mailslot(components[5]) : IoStatus{};
    }
    if (equals_ignoring_case(root, "pipe"))
      return std::unexpected(not_a_regular_file(path, "a FIFO"));
    return std::unexpected(not_a_regular_file(path, "a special file"));
  }
  return components.size() > 3 ? pipe_or_mailslot(components[3]) : IoStatus{};
}

// A handle closed when the object goes, unless released first.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  OwnedHandle(OwnedHandle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  OwnedHandle& operator=(OwnedHandle&&) = delete;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  [[nodiscard]] bool is_open() const { return h_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

// The identity of the entry `h` is open on, whose information `info` is: GetFileInformationByHandle
// gives all but the change time, which the entry's basic information holds.
[[nodiscard]] IoResult<FileIdentity> identity_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(last_error());
  }
  // 100-nanosecond ticks since 1601.
  const std::uint64_t written =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  const auto changed = static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
  constexpr std::uint64_t TICKS_PER_S = 10'000'000;
  return FileIdentity{
      .device = info.dwVolumeSerialNumber,
      .file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
      .size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
      .modified_s = static_cast<std::int64_t>(written / TICKS_PER_S),
      .modified_ns = static_cast<std::int64_t>(written % TICKS_PER_S) * 100,
      .changed_s = static_cast<std::int64_t>(changed / TICKS_PER_S),
      .changed_ns = static_cast<std::int64_t>(changed % TICKS_PER_S) * 100};
}

// What `h` was opened on, refused unless it is a disk file or folder (a pipe, a console, NUL,
// a serial port: a read of one may block, and it has no size to read up to).
[[nodiscard]] IoResult<BY_HANDLE_FILE_INFORMATION> disk_entry(HANDLE h, const std::string& path) {
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
    return std::unexpected(last_error());
  }
  if (type == FILE_TYPE_PIPE) return std::unexpected(not_a_regular_file(path, "a FIFO"));
  if (type != FILE_TYPE_DISK) {
    return std::unexpected(not_a_regular_file(path, "a character device"));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
  return info;
}

// Reparse tags of the special files that WSL keeps on NTFS, which the SDK's headers may lack.
constexpr DWORD TAG_LX_FIFO = 0x80000024;
constexpr DWORD TAG_LX_CHR = 0x80000025;
constexpr DWORD TAG_LX_BLK = 0x80000026;
constexpr DWORD TAG_AF_UNIX = 0x80000023;
// A symbolic link's flag (SYMLINK_FLAG_RELATIVE): its target is relative to the folder the link
// is in.
constexpr std::uint32_t LINK_IS_RELATIVE = 1;

// A link's target, as its reparse data gives it.
struct LinkTarget {
  std::wstring name;  // the substitute name
  bool relative = false;
};

[[nodiscard]] std::uint32_t load_u16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}
[[nodiscard]] std::uint32_t load_u32(const unsigned char* p) {
  return load_u16(p) | load_u16(p + 2) << 16;
}

// The target of the link that `h` was opened on (a reparse point, itself, not followed); none
// for a filter's reparse point (a deduplicated, cloud or compressed file), which is the file
// itself. WSL's FIFOs, devices and sockets are refused; so is a link of another kind, which
// cannot be followed without opening it. The reparse data is read only within what the OS
// returned.
[[nodiscard]] IoResult<std::optional<LinkTarget>> link_of(HANDLE h, const std::string& path) {
  alignas(8) unsigned char buf[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  if (!::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got, nullptr)) {
    return std::unexpected(last_error());
  }
  if (got < 8) return std::unexpected(os_error(ERROR_INVALID_REPARSE_DATA));
  const DWORD tag = load_u32(buf);
  const std::size_t end = std::min<std::size_t>(got, 8 + load_u16(buf + 4));
  if (tag == TAG_LX_FIFO) return std::unexpected(not_a_regular_file(path, "a FIFO"));
  if (tag == TAG_LX_CHR) return std::unexpected(not_a_regular_file(path, "a character device"));
  if (tag == TAG_LX_BLK) return std::unexpected(not_a_regular_file(path, "a block device"));
  if (tag == TAG_AF_UNIX) return std::unexpected(not_a_regular_file(path, "a socket"));
  // Symbolic link: substitute offset and length, print offset and length (u16 each), flags
  // (u32), then the names; a junction (mount point): the same without the flags.
  std::size_t names = 0;
  bool relative = false;
  if (tag == IO_REPARSE_TAG_SYMLINK && end >= 20) {
    names = 20;
    relative = (load_u32(buf + 16) & LINK_IS_RELATIVE) != 0;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT && end >= 16) {
    names = 16;
  } else if (IsReparseTagNameSurrogate(tag)) {
    return std::unexpected(not_a_regular_file(path, "a special file"));
  } else {
    return std::optional<LinkTarget>{};
  }
  const std::size_t offset = load_u16(buf + 8);
  const std::size_t len = load_u16(buf + 10);
  if (len % 2 != 0 || names + offset + len > end) {
    return std::unexpected(os_error(ERROR_INVALID_REPARSE_DATA));
  }
  LinkTarget link;
  link.relative = relative;
  link.name.resize(len / 2);
  std::memcpy(link.name.data(), buf + names + offset, len);
  return std::optional<LinkTarget>(std::move(link));
}

// The path that the link at `at` leads to, as the wide API wants it. An absolute target is the
// object manager's name ("\??\C:\...", "\??\UNC\server\share\...", "\??\Volume{...}\..."), the
// same file as the verbatim path ("\\?\...") that it is turned into; any other (a device's own
// name) is refused. A relative one is taken from the folder the link is in.
[[nodiscard]] IoResult<std::wstring> target_path(const std::wstring& at, const LinkTarget& link,
                                                 const std::string& path) {
  if (!link.relative) {
    if (!link.name.starts_with(L"\\??\\")) {
      return std::unexpected(not_a_regular_file(path, "a special file"));
    }
    return L"\\\\?\\" + link.name.substr(4);
  }
  // A verbatim path is taken literally, "..", "." and all; under a drive or a share, the path
  // without the prefix is the same file, and the OS makes its ".." good.
  std::wstring from = at;
  if (from.starts_with(L"\\\\?\\UNC\\")) {
    from = L"\\\\" + from.substr(8);
  } else if (from.size() >= 6 && from.starts_with(L"\\\\?\\") && from[5] == L':') {
    from = from.substr(4);
  }
  const std::size_t sep = from.find_last_of(L"\\/");
  return for_the_os(sep == std::wstring::npos ? link.name : from.substr(0, sep + 1) + link.name);
}

// The most links followed from one path (Windows itself follows at most 63).
constexpr int MAX_LINKS = 63;

// The regular file that `path` names, opened with `access`, and its identity. Nothing but a
// file system's entry is ever opened: device names are refused from the path; then the entry
// the path names is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT: a link is not followed)
// with the right to read its attributes alone, and looked at. A link is followed by reading
// it, never by opening what it leads to, and its target checked like any path. Only a regular
// disk file is opened for reading, through the handle that was looked at (ReOpenFile), so the
// file read is the file checked. A filter's reparse point (a deduplicated or cloud file) is
// opened by its path for its data to pass the filter, and looked at again once opened.
[[nodiscard]] IoResult<OwnedHandle> open_checked(const std::string& path, DWORD access,
                                                 FileIdentity& identity) {
  KV_ASSIGN_OR_RETURN(std::wstring wide, wide_path(path));
  KV_TRY(refuse_device_names(path, path));
  for (int links = 0;; ++links) {
    OwnedHandle entry(
        ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry.is_open()) return std::unexpected(last_error());
    KV_ASSIGN_OR_RETURN(const BY_HANDLE_FILE_INFORMATION info, disk_entry(entry.get(), path));
    bool filtered = false;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      KV_ASSIGN_OR_RETURN(const std::optional<LinkTarget> link, link_of(entry.get(), path));
      if (link) {
        if (links == MAX_LINKS) return std::unexpected(os_error(ERROR_CANT_RESOLVE_FILENAME));
        KV_ASSIGN_OR_RETURN(wide, target_path(wide, *link, path));
        KV_TRY(refuse_device_names(to_utf8(wide.data(), static_cast<int>(wide.size())), path));
        continue;
      }
      filtered = true;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(not_a_regular_file(path, "a directory"));
    }
    KV_ASSIGN_OR_RETURN(identity, identity_of(entry.get(), info));
    if (access == FILE_READ_ATTRIBUTES) return entry;
    if (!filtered) {
      OwnedHandle file(::ReOpenFile(entry.get(), access, SHARE_ALL, FILE_FLAG_BACKUP_SEMANTICS));
      if (!file.is_open()) return std::unexpected(last_error());
      return file;
    }
    OwnedHandle file(::CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.is_open()) return std::unexpected(last_error());
    KV_ASSIGN_OR_RETURN(const BY_HANDLE_FILE_INFORMATION opened, disk_entry(file.get(), path));
    if ((opened.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(not_a_regular_file(path, "a directory"));
    }
    KV_ASSIGN_OR_RETURN(identity, identity_of(file.get(), opened));
    return file;
  }
}

[[nodiscard]] IoResult<std::uint64_t> handle_size(HANDLE h) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h, &size)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

[[nodiscard]] HANDLE to_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// Held handles given back so far (Windows sets no budget on them).
std::atomic<std::uint64_t> g_released{0};

}  // namespace

bool exists(const std::string& path) {
  observe("exists", path);
  auto wide = wide_path(path);
  // Nothing is asked of a path that names a device: the question alone opens it.
  if (!wide || !refuse_device_names(path, path)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  return ::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data) != 0;
}

IoResult<FileHandle> FileHandle::Platform::open_regular(const std::string& path) {
  FileHandle handle;
  KV_ASSIGN_OR_RETURN(OwnedHandle file, open_checked(path, GENERIC_READ, handle.identity_));
  handle.native_ = reinterpret_cast<Native>(file.release());
  handle.path_ = path;
  return handle;
}

IoResult<FileIdentity> file_identity(const std::string& path) {
  observe("identity", path);
  FileIdentity identity;
  KV_ASSIGN_OR_RETURN(const OwnedHandle entry, open_checked(path, FILE_READ_ATTRIBUTES, identity));
  return identity;
}

FileHandle::~FileHandle() {
  if (native_ == INVALID) return;
  ::CloseHandle(to_handle(native_));
  if (held_) g_released.fetch_add(1, std::memory_order_release);
}

IoResult<FileHandle> FileHandle::open(const std::string& path) {
  observe("open", path);
  KV_ASSIGN_OR_RETURN(FileHandle handle, Platform::open_regular(path));
  handle.held_ = true;
  return handle;
}

std::uint64_t handle_releases() { return g_released.load(std::memory_order_acquire); }

IoResult<std::uint64_t> FileHandle::size() const {
  if (native_ == INVALID) return std::unexpected(os_error(Platform::NOT_OPEN));
  return handle_size(to_handle(native_));
}

const std::uint64_t FileHandle::Platform::MAX_OFFSET =
    static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max());
const int FileHandle::Platform::OFFSET_TOO_LARGE = ERROR_INVALID_PARAMETER;
const int FileHandle::Platform::NOT_OPEN = ERROR_INVALID_HANDLE;

IoResult<std::size_t> FileHandle::Platform::read_up_to(const FileHandle& handle,
                                                       std::uint64_t offset,
                                                       std::span<std::uint8_t> out) {
  constexpr std::size_t MAX_CHUNK = 1u << 30;  // ReadFile counts in a DWORD
  const HANDLE h = to_handle(handle.native_);
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::uint64_t at = offset + filled;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const auto want = static_cast<DWORD>(std::min(out.size() - filled, MAX_CHUNK));
    DWORD got = 0;
    if (!::ReadFile(h, out.data() + filled, want, &got, &ov)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;  // the offset is at or past the end
      return std::unexpected(os_error(static_cast<int>(code)));
    }
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

bool is_handle_exhaustion(const IoError& e) { return e.os_code == ERROR_TOO_MANY_OPEN_FILES; }

std::string join(const std::string& root, const std::string& path) {
  // The platform's rule: a path with a drive or a UNC / device prefix replaces the root, as an
  // absolute path does on POSIX; the separator added is a backslash.
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  auto has_drive = [](const std::string& p) {
    return p.size() >= 2 && p[1] == ':' &&
           ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  };
  const bool rooted = !path.empty() && is_sep(path.front());
  const bool unc = rooted && path.size() >= 2 && is_sep(path[1]);
  // "C:\x" and "\\server\share" stand alone; "C:x" names another drive's directory.
  if (unc || has_drive(path) || root.empty()) return path;
  // "\x" is rooted on the root's drive.
  if (rooted) return has_drive(root) ? root.substr(0, 2) + path : path;
  std::string joined = root;
  const bool bare_drive = root.size() == 2 && has_drive(root);
  if (!is_sep(joined.back()) && !bare_drive) joined += '\\';
  joined += path;
  return joined;
}

}  // namespace file_access
}  // namespace kavori

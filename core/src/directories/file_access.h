#pragma once
// The file-access layer: the only code in the library that calls the operating system for
// files. A port to another platform replaces file_access_posix.cpp and nothing else.
//
// Each call runs synchronously on the calling thread. Running the same calls as jobs on the
// runtime's blocking pool would be a change here alone; measured, a hand-off to another
// thread and back costs several times the read it carries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kavori::file_access {

// Whether the path exists (a directory counts); any failure reads as false.
[[nodiscard]] bool exists(const std::string& path);
// The whole file, as large as it was when opened (at most that many bytes are read). Opening
// never blocks, and only a regular file is read: anything else (a FIFO, a device, a
// directory, also through a link) is refused with not_a_regular_file.
[[nodiscard]] IoResult<std::vector<std::uint8_t>> read_whole(const std::string& path);
// The refusal of read_whole for something other than a regular file, shared by every
// platform's layer: kind InvalidInput, "{path} is {what}, not a regular file", `what` being
// "a directory", "a FIFO", "a character device", "a block device", "a socket" or "a special
// file".
[[nodiscard]] inline IoError not_a_regular_file(const std::string& path, std::string_view what) {
  std::string message = path;
  message += " is ";
  message += what;
  message += ", not a regular file";
  return invalid_input(std::move(message));
}
// The file's size, following links.
[[nodiscard]] IoResult<std::uint64_t> file_size(const std::string& path);
// Opens, seeks to `start`, reads exactly `len` bytes, closes. A short file: "early eof".
[[nodiscard]] IoResult<std::vector<std::uint8_t>> read_range(const std::string& path,
                                                             std::uint64_t start,
                                                             std::uint64_t len);
// Test hook: when set, called before every file operation above with the operation's name
// ("exists", "read_whole", "size", "read_range"), the path and, for "read_range", the byte
// range. Null (and free) by default; set it only while no other thread does file work.
using Observer = void (*)(const char* op, const std::string& path, std::uint64_t start,
                          std::uint64_t end);
void set_observer(Observer observer);

// `root` joined with the relative `path` by the platform's rule.
[[nodiscard]] std::string join(const std::string& root, const std::string& path);

}  // namespace kavori::file_access

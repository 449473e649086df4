#pragma once
// What each platform's layer (file_access_posix.cpp, file_access_win32.cpp) provides under the
// reads that file_access.cpp writes once for every platform. Only those three files include
// this header; the rest of the library sees file_access.h alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "directories/file_access.h"
#include "error.h"

namespace kavori::file_access {

struct FileHandle::Platform {
  // Opens the regular file `path` for one operation, outside the budget: the one way every
  // operation of a platform's layer opens a file. The handle is owned by the result from the
  // moment the OS gives it; its identity is that of the file opened.
  [[nodiscard]] static IoResult<FileHandle> open_regular(const std::string& path);
  // Reads into `out` from `offset` on with positional reads, retrying short and interrupted
  // ones, until `out` is full or the file ends: the count read, below out.size() only at the
  // end of the file. The handle is open and [offset, offset + out.size()) within MAX_OFFSET.
  [[nodiscard]] static IoResult<std::size_t> read_up_to(const FileHandle& handle,
                                                        std::uint64_t offset,
                                                        std::span<std::uint8_t> out);
  // The furthest end of a range the platform's positional read can name.
  static const std::uint64_t MAX_OFFSET;
  // The OS's error codes for an offset past MAX_OFFSET (as the OS itself would refuse it) and
  // for a read on a handle that holds no file.
  static const int OFFSET_TOO_LARGE;
  static const int NOT_OPEN;
};

}  // namespace kavori::file_access

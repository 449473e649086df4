target_sources(kavori-core PRIVATE
  src/directories/directory.cpp
)
# The file-access layer is the one platform-specific file: Win32 on Windows, POSIX elsewhere.
if(WIN32)
  target_sources(kavori-core PRIVATE src/directories/file_access_win32.cpp)
else()
  target_sources(kavori-core PRIVATE src/directories/file_access_posix.cpp)
endif()

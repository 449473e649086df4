target_sources(kavori-core PRIVATE
  src/directories/directory.cpp
  src/directories/file_access_posix.cpp
)

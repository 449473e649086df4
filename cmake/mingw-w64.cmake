# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DKV_WINDOWS_PREFIX=<dir holding include/ and lib/ of the Windows dependencies>
# Everything is linked statically, so the test programs run under wine64 without DLLs beside
# them; wine64 is the emulator that CTest and test discovery run them with.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KV_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${KV_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KV_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KV_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR NAMES ${KV_MINGW_TRIPLE}-gcc-ar-posix ${KV_MINGW_TRIPLE}-ar)
find_program(CMAKE_RANLIB NAMES ${KV_MINGW_TRIPLE}-gcc-ranlib-posix ${KV_MINGW_TRIPLE}-ranlib)

# Passed on to try_compile projects, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_TRIPLE})
if(KV_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KV_WINDOWS_PREFIX})
  # pkg-config must see the Windows libraries only, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${KV_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KV_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(KV_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_WINE64})
  endif()
endif()

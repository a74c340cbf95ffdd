# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers (the
# posix-thread ones, for std::thread) and a static runtime, so that every
# program runs without DLLs beside it. The libraries come from the folder
# scripts/windows-deps fills: pass it as KAV_WINDOWS_DEPS (a cache entry or
# the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KAV_MINGW}-windres)

if(NOT KAV_WINDOWS_DEPS)
  set(KAV_WINDOWS_DEPS "$ENV{KAV_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again and need the folder too.
set(ENV{KAV_WINDOWS_DEPS} "${KAV_WINDOWS_DEPS}")

set(CMAKE_FIND_ROOT_PATH /usr/${KAV_MINGW} ${KAV_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${KAV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only: Debian's zlib for mingw-w64 also ships a DLL.
set(ZLIB_USE_STATIC_LIBS ON)
set(ENV{PKG_CONFIG_LIBDIR} "${KAV_WINDOWS_DEPS}/lib/pkgconfig:/usr/${KAV_MINGW}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

# Cross build for 32-bit Windows with Debian's mingw-w64, the posix variant
# (its C++ threads are what brentools' std::mutex and std::thread need).
# The cross-built libraries come from scripts/win32-deps: PT_WIN32_DEPS names
# its prefix (the script's last output line); pkg-config looks there and in
# the SDK's own folder only.  The Windows tree, in a build folder of its own:
#   cmake -S . -B build-win32 -G Ninja --toolchain cmake/mingw-i686.cmake \
#     -DPT_WIN32_DEPS="$(scripts/win32-deps | tail -1)" && cmake --build build-win32
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PT_MINGW_HOST i686-w64-mingw32)

set(CMAKE_C_COMPILER ${PT_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PT_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${PT_MINGW_HOST}-windres)
set(CMAKE_AR ${PT_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${PT_MINGW_HOST}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${PT_MINGW_HOST}-objdump CACHE FILEPATH "")

# try_compile's projects read this file too: they get the value passed on
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PT_WIN32_DEPS)
if(NOT PT_WIN32_DEPS AND DEFINED ENV{PT_WIN32_DEPS})
  set(PT_WIN32_DEPS "$ENV{PT_WIN32_DEPS}")
endif()
set(PT_WIN32_DEPS "${PT_WIN32_DEPS}" CACHE PATH "prefix of the cross-built libraries (scripts/win32-deps)")
if(NOT PT_WIN32_DEPS)
  message(FATAL_ERROR "PT_WIN32_DEPS is not set: pass -DPT_WIN32_DEPS=\"$(scripts/win32-deps | tail -1)\"")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${PT_MINGW_HOST} ${PT_WIN32_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${PT_WIN32_DEPS}/lib/pkgconfig:/usr/${PT_MINGW_HOST}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")

# Wine runs what the tests build
find_program(PT_WINE wine)

# The Windows tree: what builds for 32-bit Windows, over the SDK and the
# libraries that scripts/win32-deps cross-built.  GLib and libcurl are DLLs
# there; OpenSSL's libcrypto is static and needs these system libraries.
set_property(TARGET PkgConfig::OPENSSL APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ws2_32 crypt32 user32 advapi32)
# the Windows programs' runtime: the deps' DLLs and the compiler's own
set(PT_WIN32_DLL_DIR ${PT_WIN32_DEPS}/bin)
# every program and DLL of the tree in one folder, as Windows finds DLLs
# beside the program
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Windows 7's API and later (InitOnceExecuteOnce, CNG, the volatile keys)
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE)
# C99 printf (%zu, %lld) from mingw's own runtime, and its vasprintf, as
# glibc gives them on Linux
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 _GNU_SOURCE)
# the compiler's runtimes stay out of the DLLs' imports where they can
add_link_options(-static-libgcc -static-libstdc++)

# A test build for Wine, where every file is owned by the Wine user: the
# owner checks accept this one SID too (under Wine S-1-5-21-0-0-0-1000).
# Empty, as for every release build, they accept Administrators and SYSTEM
# alone.
set(PT_WIN32_TEST_OWNER_SID "" CACHE STRING
    "test builds under Wine only: the one more file owner the owner checks accept")
function(pt_win32_owner_seam target)
  if(PT_WIN32_TEST_OWNER_SID)
    target_compile_definitions(${target} PRIVATE PT_TEST_OWNER_SID="${PT_WIN32_TEST_OWNER_SID}")
  endif()
endfunction()

add_subdirectory(lib/wincompat)
add_subdirectory(lib/brentools)
add_subdirectory(services/plugins/pantrelUpgrade)
if(EXISTS ${CMAKE_SOURCE_DIR}/services/brensvc/win32)
  add_subdirectory(services/brensvc)
endif()
add_subdirectory(examples/installer)
if(BUILD_TESTING)
  add_subdirectory(tests/windows)
endif()

// What the platform-neutral files of this library take from POSIX and
// mingw's C runtime lacks, given to each of them on Windows (-include):
// open flags with no Windows meaning, and O_CLOEXEC as Windows' own "not
// inherited by child processes", in binary mode (every file here is read raw).
#pragma once

#include <fcntl.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

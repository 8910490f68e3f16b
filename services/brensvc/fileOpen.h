// The configuration file's two calls that differ by system.
#pragma once

#include <string>

namespace brensvc {

// Opens path to read: never waiting on a FIFO, not inherited by what the
// service starts.  -1 with errno set when it cannot.
int OpenToRead(const char *path);

// What path resolves to through its links; empty when it cannot be
// resolved.
std::string ResolvedPath(const char *path);

} // namespace brensvc

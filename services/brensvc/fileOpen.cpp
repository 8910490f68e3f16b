// The configuration file's calls on Linux.
#include "fileOpen.h"

#include <cstdlib>
#include <fcntl.h>

namespace brensvc {

int OpenToRead(const char *path) {
  return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

std::string ResolvedPath(const char *path) {
  char *resolved = realpath(path, nullptr);
  std::string target = resolved != nullptr ? resolved : "";
  free(resolved);
  return target;
}

} // namespace brensvc

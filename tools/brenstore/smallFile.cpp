#include "smallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brenstore {

std::optional<std::string> ReadSmallFile(const std::string &path, size_t maxBytes,
                                         std::string *why, bool *missing) {
  if (missing != nullptr) {
    *missing = false;
  }
  // stat first, so that a FIFO or a device is never opened; fstat after, for
  // what the open really found
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (missing != nullptr) {
      *missing = errno == ENOENT;
    }
    *why = strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a plain file";
    return std::nullopt;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  const char *fault = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fault = "not a plain file";
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        fault = strerror(errno);
        break;
      }
      if (n == 0) {
        break;
      }
      bytes.append(buf, static_cast<size_t>(n));
      // one read past the bound shows a file that is too large or grows
      if (bytes.size() > maxBytes) {
        fault = "larger than brenstore reads";
        break;
      }
    }
  }
  close(fd);
  if (fault != nullptr) {
    *why = fault;
    if (bytes.size() > maxBytes) {
      *why = "larger than " + std::to_string(maxBytes) + " bytes";
    }
    return std::nullopt;
  }
  return bytes;
}

} // namespace brenstore

// Store path confinement.
#include "storePath.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brenhost {

// The path is taken apart at each slash and rebuilt from the segments that stay, so the result has
// no leading, doubled or trailing slash.
std::optional<std::string> StoreRelativePath(const std::string &decodedPath) {
  if (decodedPath.empty() || decodedPath[0] != '/' ||
      decodedPath.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  size_t pos = 1;
  // pos may equal the size, where substr still gives an empty segment: "/" ends with out empty,
  // and "/a//./b/" gives "a/b".
  while (pos <= decodedPath.size()) {
    size_t slash = decodedPath.find('/', pos);
    if (slash == std::string::npos) {
      slash = decodedPath.size();
    }
    std::string segment = decodedPath.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") {
      continue;
    }
    // Refused, not resolved, so "/a/../b" fails too. Only a whole segment counts: "..a" is an
    // ordinary name.
    if (segment == "..") {
      return std::nullopt;
    }
    if (!out.empty()) {
      out += '/';
    }
    out += segment;
  }
  return out;
}

int OpenBeneath(int storeFd, const std::string &relative) {
  // Zeroed because openat2 fails with EINVAL when mode is set without a flag that creates a file.
  struct open_how how = {};
  // non-blocking: opening a FIFO for reading would wait for a writer, with
  // the whole host stuck in open()
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT; "." opens the store folder itself.
  const char *path = relative.empty() ? "." : relative.c_str();
  long fd;
  do {
    fd = syscall(SYS_openat2, storeFd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

} // namespace brenhost

// The walk behind the base for downloads and the installer's start: every
// component from "/" down is opened below the one above it, without
// following a link, and judged on its descriptor.  A folder that another
// user may write (a parent of the base, say) would let her exchange what
// lies below it between a check and the start; the walk refuses it, so a
// path it accepts stays the same until root or we change it.
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "internal.h"

namespace brentools {

namespace {

std::vector<std::string> Components(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (end > start) {
      parts.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

int Refuse(SafePathRefusal *refusal, const std::string &component, const std::string &reason,
           int err) {
  refusal->component = component;
  refusal->untrusted = false;
  refusal->reason = reason;
  refusal->err = err;
  return -1;
}

int RefuseUntrusted(SafePathRefusal *refusal, const std::string &component, const struct stat &st) {
  refusal->component = component;
  refusal->untrusted = true;
  refusal->st = st;
  refusal->reason.clear();
  refusal->err = EACCES;
  return -1;
}

} // namespace

int OpenSafePath(const std::string &path, SafePathEnd end, SafePathRefusal *refusal) {
  if (path.empty() || path[0] != '/') {
    return Refuse(refusal, path, "it is not an absolute path", EINVAL);
  }
  std::vector<std::string> parts = Components(path);
  if (parts.empty() && end == SafePathEnd::kFile) {
    return Refuse(refusal, path, "it names no file", EINVAL);
  }
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
    }
    return Refuse(refusal, "/", std::string("/: ") + g_strerror(err), err);
  }
  if (!IsTrustedFolder(st)) {
    close(fd);
    return RefuseUntrusted(refusal, "/", st);
  }
  std::string shown;
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string &name = parts[i];
    const bool last = i + 1 == parts.size();
    const bool wantFile = last && end == SafePathEnd::kFile;
    shown += "/" + name;
    if (name == "." || name == "..") {
      close(fd);
      return Refuse(refusal, shown, "it names " + name, EINVAL);
    }
    int next =
        openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (wantFile ? 0 : O_DIRECTORY));
    int err = next < 0 ? errno : 0;
    if (next >= 0 && fstat(next, &st) != 0) {
      err = errno;
      close(next);
      next = -1;
    }
    if (next < 0) {
      // O_DIRECTORY turns a link into ENOTDIR: say what it was
      struct stat linkSt;
      bool link =
          fstatat(fd, name.c_str(), &linkSt, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(linkSt.st_mode);
      close(fd);
      if (link) {
        return Refuse(refusal, shown, shown + " is a symbolic link", EACCES);
      }
      if (err == ENOTDIR) {
        return Refuse(refusal, shown, shown + " is not a folder", ENOTDIR);
      }
      return Refuse(refusal, shown, shown + ": " + g_strerror(err), err);
    }
    close(fd);
    fd = next;
    if (S_ISLNK(st.st_mode)) {
      close(fd);
      return Refuse(refusal, shown, shown + " is a symbolic link", EACCES);
    }
    if (wantFile && !S_ISREG(st.st_mode)) {
      close(fd);
      return Refuse(refusal, shown, "it is not a plain file", EACCES);
    }
    if (wantFile ? !IsTrustedFile(st) : !IsTrustedFolder(st)) {
      close(fd);
      return RefuseUntrusted(refusal, shown, st);
    }
  }
  return fd;
}

} // namespace brentools

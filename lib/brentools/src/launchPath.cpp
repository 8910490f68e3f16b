// The check of the installer's path just before it is started.  The download,
// its verification and the start all go by path; when no component from the
// base down can be changed by anyone but root (or us), nothing can be swapped
// in between them.  Each component is opened relative to the one above it,
// without following a link, and checked on the descriptor.
#include <brentools/brentools.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

// for tests only: a program run with the path just before the check, so a
// test can change the path where an attacker would
constexpr const char *kBeforeCheckVariable = "BRENTOOLS_TEST_BEFORE_LAUNCH_CHECK";

#define LP_WARN(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, __VA_ARGS__)

void RunTestHook(const std::string &path) {
  const char *hook = getenv(kBeforeCheckVariable);
  if (hook == nullptr || *hook == '\0') {
    return;
  }
  const gchar *argv[] = {hook, path.c_str(), nullptr};
  GError *error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                    nullptr, nullptr, nullptr, nullptr, &error)) {
    LP_WARN("File_IsSafeToLaunch: cannot run %s: %s\n", hook, error->message);
    g_error_free(error);
  }
}

std::vector<std::string> Components(const std::string &relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) {
      end = relative.size();
    }
    if (end > start) {
      parts.push_back(relative.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

bool Refuse(const std::string &path, const std::string &component, const struct stat &st) {
  LP_WARN("File_IsSafeToLaunch: refusing %s: %s is owned by uid %u with mode %04o, so others "
          "could change it\n",
          path.c_str(), component.c_str(), static_cast<unsigned>(st.st_uid),
          static_cast<unsigned>(st.st_mode & 07777));
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// opens name below dirFd without following a link and checks it; the new
// descriptor, or -1 after the warning
int OpenComponent(int dirFd, const std::string &name, const std::string &shown,
                  const std::string &path, bool last) {
  if (name == "." || name == "..") {
    LP_WARN("File_IsSafeToLaunch: refusing %s: it names %s\n", path.c_str(), name.c_str());
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
  int fd = openat(dirFd, name.c_str(), flags);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int err = errno;
    struct stat linkSt;
    if (fstatat(dirFd, name.c_str(), &linkSt, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(linkSt.st_mode)) {
      LP_WARN("File_IsSafeToLaunch: refusing %s: %s is a symbolic link\n", path.c_str(),
              shown.c_str());
    } else {
      LP_WARN("File_IsSafeToLaunch: refusing %s: %s: %s\n", path.c_str(), shown.c_str(),
              g_strerror(err));
    }
    if (fd >= 0) {
      close(fd);
    }
    SetLastError(WinCompat_ErrorFromErrno(err));
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    LP_WARN("File_IsSafeToLaunch: refusing %s: %s is a symbolic link\n", path.c_str(),
            shown.c_str());
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  bool trusted = last ? brentools::IsTrustedFile(st) : brentools::IsTrustedFolder(st);
  if (!trusted) {
    if (last && !S_ISREG(st.st_mode)) {
      LP_WARN("File_IsSafeToLaunch: refusing %s: it is not a plain file\n", path.c_str());
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      Refuse(path, shown, st);
    }
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace

extern "C" gboolean File_IsSafeToLaunch(const char *path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string native(path);
  std::replace(native.begin(), native.end(), '\\', '/');
  RunTestHook(native);
  bool isDefault = false;
  std::string base = brentools::TmpBase(true, &isDefault);
  std::string prefix = base == "/" ? "/" : base + "/";
  if (native.compare(0, prefix.size(), prefix) != 0) {
    LP_WARN("File_IsSafeToLaunch: refusing %s: it is not below the base for downloads %s\n",
            native.c_str(), base.c_str());
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::vector<std::string> parts = Components(native.substr(prefix.size()));
  if (parts.empty()) {
    LP_WARN("File_IsSafeToLaunch: refusing %s: it names no file\n", native.c_str());
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int err = errno;
    LP_WARN("File_IsSafeToLaunch: refusing %s: %s is not a folder\n", native.c_str(),
            base.c_str());
    if (fd >= 0) {
      close(fd);
    }
    SetLastError(WinCompat_ErrorFromErrno(err));
    return FALSE;
  }
  if (!brentools::IsTrustedFolder(st)) {
    Refuse(native, base, st);
    close(fd);
    return FALSE;
  }
  std::string shown = base;
  for (size_t i = 0; i < parts.size(); i++) {
    shown += (shown == "/" ? "" : "/") + parts[i];
    int next = OpenComponent(fd, parts[i], shown, native, i + 1 == parts.size());
    close(fd);
    if (next < 0) {
      return FALSE;
    }
    fd = next;
  }
  close(fd);
  return TRUE;
}

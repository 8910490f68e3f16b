// Temporary folders, folder trees and removal at the next start.
//
// The plug-in builds its paths with Windows separators ("base\1a2b3c4d\"):
// every path given to these calls has each '\' read as '/', so a trailing
// backslash ends a folder name as a slash would.
#include <brentools/brentools.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

namespace {

constexpr const char *kTmpRootVariable = "BRENTOOLS_TMP_ROOT";
constexpr const char *kDelayedListName = "delayed-unlink.list";
// what a crashed run of File_RunDelayedUnlinks left behind is taken up again
constexpr const char *kDelayedTakenSuffix = ".taken";
constexpr off_t kDelayedListMaxBytes = 4 * 1024 * 1024;

// keeps errno and sets the matching Windows error for GetLastError callers
void SetFailure(int err) {
  SetLastError(WinCompat_ErrorFromErrno(err));
  errno = err;
}

std::string NativePath(const char *path) {
  std::string native(path);
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

// a trailing slash would make the kernel follow a symbolic link named so
void StripTrailingSlashes(std::string &path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
}

// Removes everything in dir (which it closes), never following a link: each
// entry is opened relative to its folder with O_NOFOLLOW.
bool ClearDirectory(DIR *dir) {
  bool ok = true;
  int dirFd = dirfd(dir);
  int firstErr = 0;
  while (struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      continue;
    }
    // files, links and devices go at once; a folder refuses with EISDIR
    if (unlinkat(dirFd, name, 0) == 0) {
      continue;
    }
    if (errno != EISDIR) {
      firstErr = firstErr ? firstErr : errno;
      ok = false;
      continue;
    }
    int subFd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *sub = subFd < 0 ? nullptr : fdopendir(subFd);
    if (sub == nullptr) {
      firstErr = firstErr ? firstErr : errno;
      if (subFd >= 0) {
        close(subFd);
      }
      ok = false;
      continue;
    }
    if (!ClearDirectory(sub) || unlinkat(dirFd, name, AT_REMOVEDIR) != 0) {
      firstErr = firstErr ? firstErr : errno;
      ok = false;
    }
  }
  closedir(dir);
  if (!ok) {
    errno = firstErr;
  }
  return ok;
}

bool DeleteTree(std::string path) {
  StripTrailingSlashes(path);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
    }
    SetFailure(err);
    return false;
  }
  if (!ClearDirectory(dir) || rmdir(path.c_str()) != 0) {
    SetFailure(errno);
    return false;
  }
  return true;
}

std::string DelayedListPath() {
  return std::string(WinCompat_StateRoot()) + "/" + kDelayedListName;
}

// A line names something to remove only when it is whole (ends in a newline,
// as File_UnlinkDelayed writes it in one go) and an absolute path other than
// the root.
bool IsUsableLine(const std::string &line) {
  return line.size() > 1 && line[0] == '/' && line.size() < PATH_MAX &&
         line.find('\0') == std::string::npos &&
         line.find_first_not_of('/') != std::string::npos;
}

void RemoveListed(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "File_RunDelayedUnlinks: cannot remove %s: %s\n", path.c_str(), g_strerror(errno));
    }
    return;
  }
  bool removed = S_ISDIR(st.st_mode) ? DeleteTree(path) : unlink(path.c_str()) == 0;
  if (!removed) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_RunDelayedUnlinks: cannot remove %s: %s\n", path.c_str(), g_strerror(errno));
  }
}

void RunList(const std::string &listPath) {
  int fd = open(listPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "File_RunDelayedUnlinks: cannot open %s: %s\n", listPath.c_str(), g_strerror(errno));
    }
    return;
  }
  struct stat st;
  std::string contents;
  bool readable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kDelayedListMaxBytes;
  if (readable) {
    contents.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < contents.size()) {
      ssize_t n = read(fd, contents.data() + got, contents.size() - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    contents.resize(got);
  }
  close(fd);
  if (!readable) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_RunDelayedUnlinks: %s is not a list file of a sane size, discarded\n",
          listPath.c_str());
  }
  size_t start = 0;
  unsigned lineNo = 0;
  while (start < contents.size()) {
    lineNo++;
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "File_RunDelayedUnlinks: ignoring unfinished line %u of %s\n", lineNo,
            listPath.c_str());
      break;
    }
    std::string line = contents.substr(start, end - start);
    start = end + 1;
    if (!IsUsableLine(line)) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "File_RunDelayedUnlinks: ignoring garbled line %u of %s\n", lineNo, listPath.c_str());
      continue;
    }
    RemoveListed(line);
  }
  if (unlink(listPath.c_str()) != 0) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_RunDelayedUnlinks: cannot remove %s: %s\n", listPath.c_str(), g_strerror(errno));
  }
}

} // namespace

namespace {

// The folder made for each base, reused while it is still ours: callers put
// one run's folder inside it and remove only that, so a new folder per call
// would leave an empty one behind for every run.
std::mutex gTmpDirsLock;
std::map<std::string, std::string> gTmpDirs;

bool IsPrivateFolder(const std::string &dir) {
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0700;
}

} // namespace

extern "C" char *File_GetSafeRandomTmpDir(gboolean useConf) {
  const char *configured = useConf ? getenv(kTmpRootVariable) : nullptr;
  std::string base = configured != nullptr && *configured != '\0' ? configured : g_get_tmp_dir();
  StripTrailingSlashes(base);
  struct stat st;
  int err = lstat(base.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
  if (err != 0) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_GetSafeRandomTmpDir: %s is not a folder\n", base.c_str());
    SetFailure(err);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gTmpDirsLock);
  auto known = gTmpDirs.find(base);
  if (known != gTmpDirs.end() && IsPrivateFolder(known->second)) {
    char *result = strdup(known->second.c_str());
    if (result == nullptr) {
      SetFailure(ENOMEM);
    }
    return result;
  }
  std::string dir = base + (base == "/" ? "" : "/") + "brentools-XXXXXX";
  if (g_mkdtemp_full(dir.data(), 0700) == nullptr) {
    err = errno;
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_GetSafeRandomTmpDir: cannot create a folder in %s: %s\n", base.c_str(),
          g_strerror(err));
    SetFailure(err);
    return nullptr;
  }
  // the umask may have taken bits the owner needs
  if (chmod(dir.c_str(), 0700) != 0) {
    err = errno;
    rmdir(dir.c_str());
    SetFailure(err);
    return nullptr;
  }
  char *result = strdup(dir.c_str());
  if (result == nullptr) {
    rmdir(dir.c_str());
    SetFailure(ENOMEM);
    return nullptr;
  }
  gTmpDirs[base] = dir;
  return result;
}

extern "C" gboolean File_CreateDirectory(const char *path) {
  if (path == nullptr || *path == '\0') {
    SetFailure(EINVAL);
    return FALSE;
  }
  if (mkdir(NativePath(path).c_str(), 0700) != 0) {
    SetFailure(errno);
    return FALSE;
  }
  return TRUE;
}

extern "C" gboolean File_DeleteDirectoryTree(const char *path) {
  if (path == nullptr || *path == '\0') {
    SetFailure(EINVAL);
    return FALSE;
  }
  return DeleteTree(NativePath(path)) ? TRUE : FALSE;
}

extern "C" int File_UnlinkDelayed(const char *path) {
  if (path == nullptr || *path == '\0') {
    SetFailure(EINVAL);
    return -1;
  }
  std::string target = NativePath(path);
  if (target[0] != '/') {
    g_autofree gchar *cwd = g_get_current_dir();
    target = std::string(cwd) + "/" + target;
  }
  StripTrailingSlashes(target);
  // one path per line: a newline in it would make two entries of one
  if (!IsUsableLine(target) || target.find('\n') != std::string::npos) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_UnlinkDelayed: refusing to record %s\n", target.c_str());
    SetFailure(EINVAL);
    return -1;
  }
  const char *root = WinCompat_StateRoot();
  if (g_mkdir_with_parents(root, 0700) != 0) {
    int err = errno;
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "File_UnlinkDelayed: cannot create %s: %s\n",
          root, g_strerror(err));
    SetFailure(err);
    return -1;
  }
  std::string listPath = DelayedListPath();
  int fd = open(listPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "File_UnlinkDelayed: cannot open %s: %s\n",
          listPath.c_str(), g_strerror(err));
    SetFailure(err);
    return -1;
  }
  // the whole line in one append, so a reader never sees half of it
  std::string line = target + "\n";
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int err = n == static_cast<ssize_t>(line.size()) ? 0 : (n < 0 ? errno : EIO);
  if (err == 0 && fdatasync(fd) != 0) {
    err = errno;
  }
  close(fd);
  if (err != 0) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "File_UnlinkDelayed: cannot write %s: %s\n",
          listPath.c_str(), g_strerror(err));
    SetFailure(err);
    return -1;
  }
  return 0;
}

extern "C" void File_RunDelayedUnlinks(void) {
  std::string listPath = DelayedListPath();
  std::string takenPath = listPath + kDelayedTakenSuffix;
  // a list taken by a run that did not finish comes first
  RunList(takenPath);
  // taken aside first, so that what is recorded meanwhile waits for next time
  if (rename(listPath.c_str(), takenPath.c_str()) != 0) {
    if (errno != ENOENT) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "File_RunDelayedUnlinks: cannot take %s: %s\n", listPath.c_str(), g_strerror(errno));
    }
    return;
  }
  RunList(takenPath);
}

// Temporary folders, folder trees, and removal at the first start of a later
// boot (as Windows removes such files at the next boot).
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
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "internal.h"

namespace {

constexpr const char *kTmpRootVariable = "BRENTOOLS_TMP_ROOT";
constexpr const char *kDelayedListName = "delayed-unlink.list";
// what a crashed run of File_RunDelayedUnlinks left behind is taken up again
constexpr const char *kDelayedTakenSuffix = ".taken";
constexpr off_t kDelayedListMaxBytes = 4 * 1024 * 1024;
#ifdef PT_TEST_SEAMS
// for tests only (never in a packaged build): the boot id that a fresh
// runtime root takes on instead of the kernel's, which decides what a
// delayed removal may take
constexpr const char *kBootIdVariable = "BRENTOOLS_TEST_BOOT_ID";
#endif
constexpr const char *kBootIdPath = "/proc/sys/kernel/random/boot_id";
constexpr const char *kBootIdMarkerName = "boot-id";
constexpr size_t kBootIdMaxLength = 64;
// the private folder in a base: "brentools-" and six characters, as mkdtemp
constexpr const char *kPrivateFolderPrefix = "brentools-";
constexpr size_t kPrivateFolderSuffixLength = 6;
constexpr int kPrivateFolderAttempts = 100;

// callers of File_GetSafeRandomTmpDir and of the start's sweep, one at a time
std::mutex gTmpBaseLock;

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

// A path names something to remove only when it is absolute, not the root,
// one line, and fits a path.
bool IsUsablePath(const std::string &path) {
  return path.size() > 1 && path[0] == '/' && path.size() < PATH_MAX &&
         path.find('\0') == std::string::npos && path.find('\n') == std::string::npos &&
         path.find_first_not_of('/') != std::string::npos;
}

bool IsBootId(const std::string &id) {
  return !id.empty() && id.size() <= kBootIdMaxLength &&
         id.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

std::string ReadBootId(const char *path) {
  gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &text, &length, nullptr)) {
    return "";
  }
  std::string id = length <= kBootIdMaxLength + 1 ? g_strstrip(text) : "";
  g_free(text);
  return IsBootId(id) ? id : "";
}

// The id of this boot.  The kernel's boot id names it, but the unit's
// ProcSubset=pid hides /proc/sys; so the id is kept in the runtime root,
// which the system empties at boot, and set at the first need of each boot
// from the kernel's (a random one when that cannot be read).  "" only when
// nothing can be told.
std::string CurrentBootId() {
  const std::string marker = std::string(WinCompat_RuntimeRoot()) + "/" + kBootIdMarkerName;
  std::string id = ReadBootId(marker.c_str());
  if (!id.empty()) {
    return id;
  }
#ifdef PT_TEST_SEAMS
  const char *forced = getenv(kBootIdVariable);
#else
  const char *forced = nullptr;
#endif
  id = forced != nullptr && *forced != '\0' ? (IsBootId(forced) ? forced : "")
                                            : ReadBootId(kBootIdPath);
  if (id.empty()) {
    gchar *random = g_uuid_string_random();
    id = random;
    g_free(random);
  }
  // written whole under another name and linked into place, so that a
  // reader never sees half of it and two first starts agree on one
  if (g_mkdir_with_parents(WinCompat_RuntimeRoot(), 0755) != 0) {
    return id;
  }
  std::string temp = marker + ".XXXXXX";
  int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    return id;
  }
  std::string line = id + "\n";
  bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (written && link(temp.c_str(), marker.c_str()) != 0 && errno == EEXIST) {
    std::string other = ReadBootId(marker.c_str());
    id = other.empty() ? id : other;
  }
  unlink(temp.c_str());
  return id;
}

// One entry of the list: "BOOT PATH" as written now, or a bare "PATH" as
// written before entries carried their boot (its boot is then unknown).
struct DelayedEntry {
  std::string boot;
  std::string path;
  std::string Line() const { return (boot.empty() ? "" : boot + " ") + path + "\n"; }
};

bool ParseEntry(const std::string &line, DelayedEntry *entry) {
  if (!line.empty() && line[0] == '/') {
    entry->boot.clear();
    entry->path = line;
    return IsUsablePath(line);
  }
  size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    return false;
  }
  entry->boot = line.substr(0, blank);
  entry->path = line.substr(blank + 1);
  return IsBootId(entry->boot) && IsUsablePath(entry->path);
}

// Appends one whole line to the list in one write, so that a reader never
// sees half of it; false with a warning under the caller's name.
bool AppendDelayedLine(const char *caller, const std::string &line) {
  const char *root = WinCompat_StateRoot();
  if (g_mkdir_with_parents(root, 0700) != 0) {
    int err = errno;
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s: cannot create %s: %s\n", caller, root,
          g_strerror(err));
    SetFailure(err);
    return false;
  }
  std::string listPath = DelayedListPath();
  int fd = open(listPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s: cannot open %s: %s\n", caller,
          listPath.c_str(), g_strerror(err));
    SetFailure(err);
    return false;
  }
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
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s: cannot write %s: %s\n", caller,
          listPath.c_str(), g_strerror(err));
    SetFailure(err);
    return false;
  }
  return true;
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

// The whole entries of a list file; garbled and unfinished lines are left
// out with a warning.  False with *openErr when the file cannot be opened.
bool ReadList(const std::string &listPath, std::vector<DelayedEntry> *entries, int *openErr) {
  int fd = open(listPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *openErr = errno;
    return false;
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
    DelayedEntry entry;
    if (ParseEntry(contents.substr(start, end - start), &entry)) {
      entries->push_back(std::move(entry));
    } else {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "File_RunDelayedUnlinks: ignoring garbled line %u of %s\n", lineNo, listPath.c_str());
    }
    start = end + 1;
  }
  return true;
}

// Works off one list file.  An entry written in this boot waits: its
// installer may still run (an installer restarts the service), and Windows
// too removes such files only at the next boot.  An entry of an earlier or
// unknown boot goes, unless a running process still uses it.  What waits
// goes back into the live list; when that fails, the list file stays for the
// next start and false is returned.
bool RunList(const std::string &listPath, const std::string &boot) {
  std::vector<DelayedEntry> entries;
  int openErr = 0;
  if (!ReadList(listPath, &entries, &openErr)) {
    if (openErr != ENOENT) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "File_RunDelayedUnlinks: cannot open %s: %s\n", listPath.c_str(), g_strerror(openErr));
    }
    return openErr == ENOENT;
  }
  std::vector<const DelayedEntry *> kept, earlier;
  std::vector<std::string> earlierPaths;
  for (const DelayedEntry &e : entries) {
    if (!boot.empty() && e.boot == boot) {
      kept.push_back(&e);
    } else {
      earlier.push_back(&e);
      earlierPaths.push_back(e.path);
    }
  }
  std::vector<bool> used = brentools::FoldersInUse(earlierPaths);
  for (size_t i = 0; i < earlier.size(); i++) {
    if (used[i]) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
            "File_RunDelayedUnlinks: keeping %s: a running process uses it\n",
            earlier[i]->path.c_str());
      kept.push_back(earlier[i]);
    } else {
      RemoveListed(earlier[i]->path);
    }
  }
  for (const DelayedEntry *e : kept) {
    if (!AppendDelayedLine("File_RunDelayedUnlinks", e->Line())) {
      return false;
    }
  }
  if (unlink(listPath.c_str()) != 0) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_RunDelayedUnlinks: cannot remove %s: %s\n", listPath.c_str(), g_strerror(errno));
  }
  return true;
}

bool IsPrivateFolderName(const char *name) {
  size_t prefix = strlen(kPrivateFolderPrefix);
  return strncmp(name, kPrivateFolderPrefix, prefix) == 0 &&
         strlen(name) == prefix + kPrivateFolderSuffixLength;
}

// our private folder in the base: a real folder of our user, mode 0700
bool IsPrivateFolder(int baseFd, const char *name) {
  struct stat st;
  return IsPrivateFolderName(name) && fstatat(baseFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// the names of the entries of the folder dirFd, without "." and ".."
std::vector<std::string> Entries(int dirFd) {
  std::vector<std::string> names;
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    return names;
  }
  while (struct dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  return names;
}

// our private folders in the base, in name order: the first is the one
// handed out, so that every start of the service agrees on it
std::vector<std::string> PrivateFolders(int baseFd) {
  std::vector<std::string> names;
  for (const std::string &name : Entries(baseFd)) {
    if (IsPrivateFolder(baseFd, name.c_str())) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// a new private folder in the base, named as mkdtemp names one, made
// relative to the base's descriptor
bool MakePrivateFolder(int baseFd, std::string *name) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int err = EEXIST;
  for (int attempt = 0; attempt < kPrivateFolderAttempts && err == EEXIST; attempt++) {
    std::string candidate = kPrivateFolderPrefix;
    for (size_t i = 0; i < kPrivateFolderSuffixLength; i++) {
      candidate += kChars[g_random_int_range(0, static_cast<gint32>(sizeof kChars - 1))];
    }
    if (mkdirat(baseFd, candidate.c_str(), 0700) != 0) {
      err = errno;
      continue;
    }
    // the umask may have taken bits the owner needs
    if (fchmodat(baseFd, candidate.c_str(), 0700, 0) != 0) {
      err = errno;
      unlinkat(baseFd, candidate.c_str(), AT_REMOVEDIR);
      errno = err;
      return false;
    }
    *name = candidate;
    return true;
  }
  errno = err;
  return false;
}

// the base's refusal: one warning naming the folder, its owner and its mode
void WarnUntrusted(const char *caller, const std::string &base,
                   const brentools::SafePathRefusal &refusal) {
  g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
        "%s: refusing %s: %s is owned by uid %u with mode %04o; every folder from / down to a "
        "base for downloads must be owned by root or uid %u and writable by no one else unless "
        "sticky\n",
        caller, base.c_str(), refusal.component.c_str(), static_cast<unsigned>(refusal.st.st_uid),
        static_cast<unsigned>(refusal.st.st_mode & 07777), static_cast<unsigned>(geteuid()));
}

// Opens the base, walked from "/", and checks that it may hold downloads that
// are later run as root; -1 with one warning saying why not.  *missing tells
// that it (or a folder above it) does not exist or cannot be made.  The
// service's own default folder is made when it is missing.
int OpenTrustedBase(const std::string &base, bool isDefault, const char *caller,
                    bool *missing = nullptr) {
  if (missing != nullptr) {
    *missing = false;
  }
  if (isDefault) {
    // no fallback to /tmp for an installer: it is often noexec, and others may write it
    if (mkdir(base.c_str(), 0700) == 0) {
      chmod(base.c_str(), 0700);
    } else if (errno != EEXIST) {
      int err = errno;
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "%s: cannot create %s, the folder for downloads: %s\n", caller, base.c_str(),
            g_strerror(err));
      if (missing != nullptr) {
        *missing = true;
      }
      SetFailure(err);
      return -1;
    }
  }
  brentools::SafePathRefusal refusal;
  int fd = brentools::OpenSafePath(base, brentools::SafePathEnd::kFolder, &refusal);
  if (fd < 0) {
    if (refusal.untrusted) {
      WarnUntrusted(caller, base, refusal);
    } else if (refusal.err == ENOENT) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s: %s does not exist\n", caller,
            base.c_str());
      if (missing != nullptr) {
        *missing = true;
      }
    } else if (refusal.component == base && refusal.err == ENOTDIR) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s: %s is not a folder\n", caller,
            base.c_str());
    } else {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s: refusing %s: %s\n", caller,
            base.c_str(), refusal.reason.c_str());
    }
    SetFailure(refusal.err);
    return -1;
  }
  return fd;
}

// the base for version checks when the service's default folder cannot be
// made: a folder of the runtime root, which is ours; no installer is started
// from it (File_CanLaunchFrom)
std::string DocumentsBase() { return std::string(WinCompat_RuntimeRoot()) + "/downloads"; }

// whether the paths are the same, or one lies in the other
bool Overlaps(const std::string &a, const std::string &b) {
  auto inside = [](const std::string &in, const std::string &dir) {
    return in.compare(0, dir.size(), dir) == 0 && (in.size() == dir.size() || in[dir.size()] == '/');
  };
  return inside(a, b) || inside(b, a);
}

// what the live list names (after File_RunDelayedUnlinks: the entries that
// wait); false when the list exists but cannot be read
bool WaitingPaths(std::vector<std::string> *paths) {
  std::vector<DelayedEntry> entries;
  int openErr = 0;
  if (!ReadList(DelayedListPath(), &entries, &openErr)) {
    return openErr == ENOENT;
  }
  for (const DelayedEntry &e : entries) {
    paths->push_back(e.path);
  }
  return true;
}

} // namespace

namespace brentools {

std::string TmpBase(bool useConf, bool *isDefault) {
  const char *configured = useConf ? getenv(kTmpRootVariable) : nullptr;
  const char *tmpdir = getenv("TMPDIR");
  std::string base;
  *isDefault = false;
  if (configured != nullptr && *configured != '\0') {
    base = configured;
  } else if (tmpdir != nullptr && *tmpdir != '\0') {
    base = tmpdir;
  } else {
    base = kDefaultTmpBase;
    *isDefault = true;
  }
  StripTrailingSlashes(base);
  return base;
}

bool IsTrustedFolder(const struct stat &st) {
  bool owner = st.st_uid == 0 || st.st_uid == geteuid();
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return S_ISDIR(st.st_mode) && owner && (!othersWrite || (st.st_mode & S_ISVTX) != 0);
}

bool IsTrustedFile(const struct stat &st) {
  bool owner = st.st_uid == 0 || st.st_uid == geteuid();
  return S_ISREG(st.st_mode) && owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace brentools

extern "C" char *File_GetSafeRandomTmpDir(gboolean useConf) {
  bool isDefault = false;
  std::string base = brentools::TmpBase(useConf, &isDefault);
  // one caller at a time, so that two never make a folder each
  std::lock_guard<std::mutex> lock(gTmpBaseLock);
  bool missing = false;
  int baseFd = OpenTrustedBase(base, isDefault, "File_GetSafeRandomTmpDir", &missing);
  if (baseFd < 0 && isDefault && missing) {
    // a version check still needs a place for the store's documents
    base = DocumentsBase();
    if (g_mkdir_with_parents(WinCompat_RuntimeRoot(), 0755) == 0 &&
        (mkdir(base.c_str(), 0700) == 0 || errno == EEXIST)) {
      baseFd = OpenTrustedBase(base, false, "File_GetSafeRandomTmpDir");
    }
  }
  if (baseFd < 0) {
    return nullptr;
  }
  // the folder of an earlier start is used again while it stays private: a
  // new one per start would stay behind, empty, for good
  std::vector<std::string> known = PrivateFolders(baseFd);
  std::string name;
  if (!known.empty()) {
    name = known.front();
  } else if (!MakePrivateFolder(baseFd, &name)) {
    int err = errno;
    close(baseFd);
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_GetSafeRandomTmpDir: cannot create a folder in %s: %s\n", base.c_str(),
          g_strerror(err));
    SetFailure(err);
    return nullptr;
  }
  close(baseFd);
  std::string dir = base + (base == "/" ? "" : "/") + name;
  char *result = strdup(dir.c_str());
  if (result == nullptr) {
    SetFailure(ENOMEM);
  }
  return result;
}

extern "C" gboolean File_CanLaunchFrom(const char *dir) {
  if (dir == nullptr || *dir == '\0') {
    SetFailure(EINVAL);
    return FALSE;
  }
  std::string native = NativePath(dir);
  StripTrailingSlashes(native);
  bool isDefault = false;
  std::string base = brentools::TmpBase(true, &isDefault);
  const std::string documents = DocumentsBase();
  if (isDefault && Overlaps(native, documents)) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_CanLaunchFrom: refusing %s: %s, the folder for downloads, could not be made, and "
          "no installer is started from the runtime root\n",
          native.c_str(), base.c_str());
    SetFailure(ENOENT);
    return FALSE;
  }
  int fd = open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct statvfs vfs;
  if (fd < 0 || fstatvfs(fd, &vfs) != 0) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
    }
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "File_CanLaunchFrom: cannot examine %s: %s\n",
          native.c_str(), g_strerror(err));
    SetFailure(err);
    return FALSE;
  }
  close(fd);
  if ((vfs.f_flag & ST_NOEXEC) != 0) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_CanLaunchFrom: refusing %s: its file system is mounted noexec, so no installer "
          "downloaded there could be started\n",
          Overlaps(native, base) ? base.c_str() : native.c_str());
    SetFailure(EACCES);
    return FALSE;
  }
  return TRUE;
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
  if (!IsUsablePath(target)) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_UnlinkDelayed: refusing to record %s\n", target.c_str());
    SetFailure(EINVAL);
    return -1;
  }
  // without a boot id the entry is one of an unknown boot: it then goes at
  // the next start, unless a running process still uses it
  DelayedEntry entry{CurrentBootId(), target};
  return AppendDelayedLine("File_UnlinkDelayed", entry.Line()) ? 0 : -1;
}

extern "C" void File_RunDelayedUnlinks(void) {
  std::string listPath = DelayedListPath();
  std::string takenPath = listPath + kDelayedTakenSuffix;
  std::string boot = CurrentBootId();
  // a list taken by a run that did not finish comes first
  if (!RunList(takenPath, boot)) {
    return; // taking the live list now would overwrite what still waits
  }
  // taken aside first, so that what is recorded meanwhile waits for next time
  if (rename(listPath.c_str(), takenPath.c_str()) != 0) {
    if (errno != ENOENT) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "File_RunDelayedUnlinks: cannot take %s: %s\n", listPath.c_str(), g_strerror(errno));
    }
    return;
  }
  RunList(takenPath, boot);
}

extern "C" void File_RemoveTmpLeftovers(void) {
  bool isDefault = false;
  std::string base = brentools::TmpBase(true, &isDefault);
  std::lock_guard<std::mutex> lock(gTmpBaseLock);
  // no base yet: nothing was left in it; a base that others may change is
  // refused by the runs
  brentools::SafePathRefusal refusal;
  int baseFd = brentools::OpenSafePath(base, brentools::SafePathEnd::kFolder, &refusal);
  if (baseFd < 0) {
    return;
  }
  std::vector<std::string> waiting;
  if (!WaitingPaths(&waiting)) {
    // a list that cannot be read might name a folder in use
    close(baseFd);
    return;
  }
  std::vector<std::string> privateFolders = PrivateFolders(baseFd);
  std::vector<std::string> candidates;
  for (const std::string &folder : privateFolders) {
    std::string dir = base + (base == "/" ? "" : "/") + folder;
    int dirFd = openat(baseFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      continue;
    }
    for (const std::string &run : Entries(dirFd)) {
      std::string path = dir + "/" + run;
      bool named = std::any_of(waiting.begin(), waiting.end(),
                               [&](const std::string &w) { return Overlaps(w, path); });
      if (!named) {
        candidates.push_back(path);
      }
    }
    close(dirFd);
  }
  std::vector<bool> used = brentools::FoldersInUse(candidates);
  for (size_t i = 0; i < candidates.size(); i++) {
    if (used[i]) {
      continue;
    }
    // what a killed run left: its folder, its partial download
    struct stat entrySt;
    bool removed = lstat(candidates[i].c_str(), &entrySt) == 0 &&
                   (S_ISDIR(entrySt.st_mode) ? DeleteTree(candidates[i])
                                             : unlink(candidates[i].c_str()) == 0);
    if (removed) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
            "File_RemoveTmpLeftovers: removed %s, left by an earlier run\n",
            candidates[i].c_str());
    } else if (errno != ENOENT) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "File_RemoveTmpLeftovers: cannot remove %s: %s\n", candidates[i].c_str(),
            g_strerror(errno));
    }
  }
  // only the first private folder is handed out; empty others (left by
  // earlier versions, one per start) go
  for (size_t i = 1; i < privateFolders.size(); i++) {
    unlinkat(baseFd, privateFolders[i].c_str(), AT_REMOVEDIR);
  }
  close(baseFd);
}

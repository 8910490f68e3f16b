// The run history and the status file on Linux: written whole through a
// temporary file and a rename, or appended, never through a link.
#include <brentools/runStatus.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brentools/brentools.h>

namespace {

#define RS_WARN(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, __VA_ARGS__)

bool WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// the folder a file of this library goes in, made when missing
bool EnsureFolder(const std::string &path) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  if (g_mkdir_with_parents(dir, 0755) != 0) {
    RS_WARN("cannot make the folder %s: %s\n", dir, g_strerror(errno));
    return false;
  }
  return true;
}

void SyncFolderOf(const std::string &path) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

enum class Sync { Yes, No };

// Writes text to a new temporary file beside path and renames it over path;
// with Sync::Yes both the file and its folder reach the disk first.
bool ReplaceFile(const std::string &path, const std::string &text, mode_t mode,
                 Sync sync = Sync::Yes) {
  std::string tmpl = path + ".XXXXXX";
  int fd = g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    RS_WARN("cannot write %s: %s\n", path.c_str(), g_strerror(errno));
    return false;
  }
  bool ok = WriteAll(fd, text.data(), text.size()) && fchmod(fd, mode) == 0 &&
            (sync == Sync::No || fsync(fd) == 0);
  int err = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmpl.c_str(), path.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    RS_WARN("cannot write %s: %s\n", path.c_str(), g_strerror(err));
    unlink(tmpl.c_str());
    return false;
  }
  if (sync == Sync::Yes) {
    SyncFolderOf(path);
  }
  return true;
}

// The history file opened for appending: our own regular file with one
// name, never reached through a symbolic link.
int OpenHistory(const char *path) {
  // without blocking: a FIFO in its place would wait for a reader forever
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                0600);
  if (fd < 0) {
    RS_WARN("cannot open the run history %s: %s\n", path,
            errno == ELOOP   ? "it is a symbolic link"
            : errno == ENXIO ? "it is not a regular file" /* a FIFO or socket without a reader */
                             : g_strerror(errno));
    return -1;
  }
  struct stat st;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0) {
    why = g_strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_nlink != 1) {
    why = "it has more than one name";
  } else if (st.st_uid != geteuid()) {
    why = "it belongs to another user";
  }
  if (why != nullptr) {
    RS_WARN("cannot open the run history %s: %s\n", path, why);
    close(fd);
    return -1;
  }
  if (fcntl(fd, F_SETFL, O_APPEND) != 0 ||
      ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
    RS_WARN("cannot make the run history %s private: %s\n", path, g_strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The newest whole lines of contents that fit in budget bytes.
std::string NewestLines(const std::string &contents, size_t budget) {
  size_t start = contents.size() > budget ? contents.size() - budget : 0;
  if (start > 0) {
    // a line cut by the budget goes whole
    size_t next = contents.find('\n', start - 1);
    start = next == std::string::npos ? contents.size() : next + 1;
  }
  return contents.substr(start);
}

} // namespace

extern "C" gboolean BrenTools_RunHistoryAppend(const char *path, const char *line,
                                               size_t maxBytes) {
  if (path == nullptr || line == nullptr || strchr(line, '\n') != nullptr) {
    RS_WARN("BrenTools_RunHistoryAppend: not one line\n");
    return FALSE;
  }
  if (!EnsureFolder(path)) {
    return FALSE;
  }
  std::string entry = std::string(line) + "\n";
  int fd = OpenHistory(path);
  if (fd < 0) {
    return FALSE;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) + entry.size() > maxBytes) {
    // read through the descriptor checked above, never by the name again
    std::string contents;
    int rfd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat rst;
    bool same = rfd >= 0 && fstat(rfd, &rst) == 0 && rst.st_ino == st.st_ino &&
                rst.st_dev == st.st_dev;
    if (same) {
      char buf[65536];
      ssize_t n;
      while ((n = read(rfd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
          contents.append(buf, static_cast<size_t>(n));
        }
      }
      same = n == 0;
    }
    if (rfd >= 0) {
      close(rfd);
    }
    close(fd);
    if (!same) {
      RS_WARN("cannot read the run history %s to shorten it\n", path);
      return FALSE;
    }
    size_t budget = maxBytes / 4 * 3;
    std::string kept = entry.size() <= budget ? NewestLines(contents, budget - entry.size()) : "";
    return ReplaceFile(path, kept + entry, 0600) ? TRUE : FALSE;
  }
  bool ok = WriteAll(fd, entry.data(), entry.size());
  int err = errno;
  if (ok && fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  close(fd);
  if (!ok) {
    RS_WARN("cannot append to the run history %s: %s\n", path, g_strerror(err));
    return FALSE;
  }
  return TRUE;
}

extern "C" gboolean BrenTools_WriteRuntimeFileAtomic(const char *path, const char *text) {
  if (path == nullptr || text == nullptr || !EnsureFolder(path)) {
    return FALSE;
  }
  // the runtime root is emptied at boot: a sync would keep nothing longer,
  // and it waits for the disk at the start of every run
  return ReplaceFile(path, text, 0644, Sync::No) ? TRUE : FALSE;
}

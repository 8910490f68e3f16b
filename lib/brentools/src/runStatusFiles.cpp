// The run history's and the status file's files on Linux (runHistory.cpp
// does the rest): written whole through a temporary file and a rename, or
// appended, never through a link.
#include "runStatusFiles.h"

#include <cerrno>
#include <cstring>
#include <memory>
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

void SyncFolderOf(const std::string &path) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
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

// the history through its descriptor; read for a shortening through a
// second one, by the name again but only while it names the same file
class PosixHistory final : public brentools::HistoryFile {
public:
  PosixHistory(const char *path, int fd) : path_(path), fd_(fd) {}
  ~PosixHistory() override { close(fd_); }
  PosixHistory(const PosixHistory &) = delete;
  PosixHistory &operator=(const PosixHistory &) = delete;

  std::optional<uint64_t> Size() override {
    if (fstat(fd_, &st_) != 0) {
      return std::nullopt;
    }
    return static_cast<uint64_t>(st_.st_size);
  }

  bool ReadAll(std::string *contents) override {
    // read through the descriptor checked above, never by the name again
    int rfd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat rst;
    bool same = rfd >= 0 && fstat(rfd, &rst) == 0 && rst.st_ino == st_.st_ino &&
                rst.st_dev == st_.st_dev;
    if (same) {
      char buf[65536];
      ssize_t n;
      while ((n = read(rfd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
          contents->append(buf, static_cast<size_t>(n));
        }
      }
      same = n == 0;
    }
    if (rfd >= 0) {
      close(rfd);
    }
    return same;
  }

  bool Append(const std::string &entry, std::string *error) override {
    bool ok = WriteAll(fd_, entry.data(), entry.size());
    int err = errno;
    if (ok && fsync(fd_) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      *error = g_strerror(err);
    }
    return ok;
  }

private:
  std::string path_;
  int fd_;
  struct stat st_ = {}; // as Size() found it
};

} // namespace

namespace brentools {

// with FileFileSync::Yes both the file and its folder reach the disk first
bool ReplaceFile(const std::string &path, const std::string &text, unsigned mode,
                 FileSync sync) {
  std::string tmpl = path + ".XXXXXX";
  int fd = g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    RS_WARN("cannot write %s: %s\n", path.c_str(), g_strerror(errno));
    return false;
  }
  bool ok = WriteAll(fd, text.data(), text.size()) && fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
            (sync == FileSync::No || fsync(fd) == 0);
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
  if (sync == FileSync::Yes) {
    SyncFolderOf(path);
  }
  return true;
}

std::unique_ptr<HistoryFile> HistoryFile::Open(const char *path) {
  int fd = OpenHistory(path);
  if (fd < 0) {
    return nullptr;
  }
  return std::make_unique<PosixHistory>(path, fd);
}

} // namespace brentools

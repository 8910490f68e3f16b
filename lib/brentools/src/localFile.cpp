// The local end of a store transfer over POSIX: opened without following a
// link, never anything but a regular file of our own.
#include "localFile.h"

#include <brentools/pantrelClient.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

namespace brentools {

namespace {

std::string Printf(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
std::string Printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  gchar *text = g_strdup_vprintf(fmt, args);
  va_end(args);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

int WriteErrorCode(int err) {
  return err == ENOSPC || err == EDQUOT ? PANTREL_E_DISK_FULL : PANTREL_E_WRITE;
}

const char *KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFLNK:
    return "a symbolic link";
  case S_IFIFO:
    return "a FIFO";
  case S_IFDIR:
    return "a folder";
  case S_IFCHR:
  case S_IFBLK:
    return "a device";
  case S_IFSOCK:
    return "a socket";
  default:
    return "not a regular file";
  }
}

} // namespace

LocalFile::LocalFile(const std::string &path) : path_(path) {
  std::replace(path_.begin(), path_.end(), '\\', '/');
}

LocalFile::~LocalFile() { Close(); }

int LocalFile::Open(std::string *cause) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const char *path = path_.c_str();
  auto refuse = [&](const std::string &why) {
    *cause = Printf("refusing the local path %s: %s", path, why.c_str());
    return PANTREL_E_LOCAL_FILE;
  };
  auto cannot = [&](const char *what, int err) {
    *cause = Printf("cannot %s the local file %s: %s", what, path, g_strerror(err));
    return WriteErrorCode(err);
  };
  bool created = true;
  int fd = open(path, flags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    // looked at first, so that a device is not even opened
    struct stat lst;
    if (lstat(path, &lst) != 0) {
      return cannot("open", errno);
    }
    if (!S_ISREG(lst.st_mode)) {
      return refuse(KindOf(lst.st_mode));
    }
    fd = open(path, flags);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP) {
        return refuse(KindOf(S_IFLNK));
      }
      if (err == ENXIO || err == EISDIR) {
        return refuse(KindOf(err == EISDIR ? S_IFDIR : S_IFIFO));
      }
      return cannot("open", err);
    }
  }
  if (fd < 0) {
    return cannot("create", errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return cannot("open", err);
  }
  std::string why;
  if (!S_ISREG(st.st_mode)) {
    why = KindOf(st.st_mode);
  } else if (st.st_uid != geteuid()) {
    why = Printf("owned by uid %u, not %u", static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(geteuid()));
  } else if (!created && st.st_nlink != 1) {
    why = Printf("it has %lu hard links", static_cast<unsigned long>(st.st_nlink));
  }
  if (!why.empty() && !created) {
    close(fd);
    return refuse(why);
  }
  // from here on it is ours to close, and to remove on failure
  handle_ = fd;
  volume_ = static_cast<uint64_t>(st.st_dev);
  index_ = static_cast<uint64_t>(st.st_ino);
  if (!why.empty()) {
    return refuse(why);
  }
  // a second attempt starts over from byte 0; the mode is ours to set
  int fl = fcntl(fd, F_GETFL);
  if ((!created && ftruncate(fd, 0) != 0) || fchmod(fd, 0600) != 0 || fl < 0 ||
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return cannot("prepare", errno);
  }
  return PANTREL_OK;
}

bool LocalFile::Write(const char *data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(static_cast<int>(handle_), data + done, length - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool LocalFile::Close() {
  if (handle_ < 0) {
    return true;
  }
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (close(fd) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

int LocalFile::FailureCode() const { return WriteErrorCode(error_); }

std::string LocalFile::FailureText() const { return g_strerror(error_); }

std::string LocalFile::RemovePartial() {
  if (volume_ == 0 && index_ == 0) {
    return ""; // never opened as ours
  }
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0) {
    return errno == ENOENT ? "" : Printf("; the partial file stays: %s", g_strerror(errno));
  }
  if (static_cast<uint64_t>(st.st_dev) != volume_ || static_cast<uint64_t>(st.st_ino) != index_) {
    return "; the path now names another file, left alone";
  }
  if (unlink(path_.c_str()) != 0) {
    return Printf("; the partial file stays: %s", g_strerror(errno));
  }
  return "";
}

} // namespace brentools

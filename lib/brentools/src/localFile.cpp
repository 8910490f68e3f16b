// The local end of a store transfer over POSIX: opened without following a
// link, never anything but a regular file of our own (localFileCommon.cpp:
// the causes, and taking the file as ours).
#include "localFile.h"

#include <brentools/pantrelClient.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "textPrintf.h"

namespace brentools {

namespace {

// Only the file type bits of mode are looked at; a type without its own case, a regular file
// included, gets the default text.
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

// A used-up quota (EDQUOT) counts as a full disk; any other errno, also one from a failed open,
// becomes PANTREL_E_WRITE.
int LocalFile::ErrorCode(int err) {
  return err == ENOSPC || err == EDQUOT ? PANTREL_E_DISK_FULL : PANTREL_E_WRITE;
}

std::string LocalFile::ErrorText(int err) { return g_strerror(err); }

int LocalFile::Open(std::string *cause) {
  // With O_NONBLOCK a FIFO without a reader fails with ENXIO instead of blocking. O_TRUNC is left
  // out because a file found here must keep its content until the checks below have passed.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const char *path = path_.c_str();
  auto refuse = [&](const std::string &why) { return Refuse(why, cause); };
  auto cannot = [&](const char *what, int err) { return Cannot(what, err, cause); };
  bool created = true;
  // O_EXCL makes success proof that this call created the file; created later decides about the
  // link count, the truncation and who may remove it.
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
    // The path can change after the lstat, so the errors of this open are still turned into a kind
    // of file.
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
  // The verdict rests on the opened descriptor, which a later change of the path cannot redirect.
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
  // Take stores fd in handle_ even when why refuses it, so from here on Close does the closing,
  // not this method.
  if (int code = Take(fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      created, why, cause);
      code != PANTREL_OK) {
    return code;
  }
  // a second attempt starts over from byte 0; the mode is ours to set
  int fl = fcntl(fd, F_GETFL);
  if ((!created && ftruncate(fd, 0) != 0) || fchmod(fd, 0600) != 0 || fl < 0 ||
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return cannot("prepare", errno);
  }
  return PANTREL_OK;
}

// A short write goes on where it stopped: if 4 of 10 bytes are taken, the next call gets data + 4
// and length 6.
bool LocalFile::Write(const char *data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(static_cast<int>(handle_), data + done, length - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands for it.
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
  // Cleared before the close, so that a second call, such as the destructor's, cannot close a
  // reused descriptor number.
  handle_ = -1;
  if (close(fd) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

std::string LocalFile::RemovePartial() {
  if (volume_ == 0 && index_ == 0) {
    return ""; // never opened as ours
  }
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0) {
    return errno == ENOENT ? "" : Stays(errno);
  }
  // lstat does not follow links, so a link now at the path is compared by its own inode and left
  // alone.
  if (static_cast<uint64_t>(st.st_dev) != volume_ || static_cast<uint64_t>(st.st_ino) != index_) {
    return OtherFile();
  }
  if (unlink(path_.c_str()) != 0) {
    return Stays(errno);
  }
  return "";
}

} // namespace brentools

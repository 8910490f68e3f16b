// The lock of the runtime root.
#include "instanceLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

namespace brensvc {

namespace {

// the pid the holder wrote, 0 when none can be read (it may be writing it)
guint64 HolderPid(int fd) {
  char buf[32];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) {
    return 0;
  }
  buf[n] = '\0';
  guint64 pid = 0;
  if (!g_ascii_string_to_unsigned(g_strstrip(buf), 10, 1, G_MAXINT, &pid, nullptr)) {
    return 0;
  }
  return pid;
}

} // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool InstanceLock::Take(const std::string &runtimeRoot, std::string *error, std::string *note) {
  note->clear();
  if (mkdir(runtimeRoot.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot make the runtime root " + runtimeRoot + ": " + strerror(errno);
    return false;
  }
  const std::string path = runtimeRoot + "/" BRENSVC_PID_FILE_NAME;
  // never through a link, never waiting on a FIFO; not inherited by what
  // the service starts (an installer must not keep the lock)
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                0644);
  if (fd < 0) {
    *error = "cannot open " + path + ": " +
             (errno == ELOOP ? std::string("it is a symbolic link") : strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "cannot use " + path + ": not a regular file";
    return false;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      guint64 pid = HolderPid(fd);
      *error = pid != 0 ? "another brensvc (pid " + std::to_string(pid) + ") already runs on " +
                              runtimeRoot
                        : "another brensvc already runs on " + runtimeRoot;
    } else {
      *error = "cannot lock " + path + ": " + strerror(err);
    }
    close(fd);
    return false;
  }
  fd_ = fd;
  // what a service before us left (killed, say) is replaced
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    *note = "cannot write the pid into " + path + ": " + strerror(errno) +
            " (the lock is held all the same)";
  }
  return true;
}

} // namespace brensvc

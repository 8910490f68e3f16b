// Listening UNIX sockets.
#include "socketPath.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace brenhost {

namespace {

// Creates the UNIX and loopback TCP sockets the host uses, returning a descriptor the caller must
// close or -1 with the error filled in. UNIX paths pass through MakeAddress first, so a bad path
// fails before a socket is made. ListenUnix then has RemoveStaleSocket clear the path, because
// bind refuses a name that already exists, even one left by a dead process. Failure paths save
// errno before close, which could overwrite it.
bool MakeAddress(const std::string &path, struct sockaddr_un *addr, GError **error) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty()) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "socket path is empty");
    return false;
  }
  if (path.size() >= sizeof addr->sun_path) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "socket path '%s' is too long (%zu bytes; at most %zu)", path.c_str(),
                path.size(), sizeof addr->sun_path - 1);
    return false;
  }
  // The size test leaves room for the terminating NUL copied here: with the 108-byte sun_path of
  // Linux, 107 bytes fit and 108 are refused.
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

void SetErrno(GError **error, int err, const char *what, const std::string &path) {
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "%s %s: %s", what, path.c_str(),
              g_strerror(err));
}

} // namespace

bool RemoveStaleSocket(const std::string &path, GError **error) {
  struct stat st;
  // With lstat a symbolic link is judged as itself, so a link to a socket is reported as not a
  // socket and left in place. A missing path is success, as there is nothing to remove.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return true;
    }
    SetErrno(error, errno, "cannot look at", path);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "%s exists and is not a socket",
                path.c_str());
    return false;
  }
  struct sockaddr_un addr;
  if (!MakeAddress(path, &addr, error)) {
    return false;
  }
  // Connecting with the wrong socket type fails even when a server is there, so both types are
  // tried before the path counts as dead.
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      continue;
    }
    bool live = connect(probe, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    close(probe);
    if (live) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "a server already listens on %s",
                  path.c_str());
      return false;
    }
  }
  // ENOENT is accepted because the path may vanish between the probe and the unlink; the result is
  // the one wanted.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    SetErrno(error, errno, "cannot remove", path);
    return false;
  }
  return true;
}

int ListenUnix(const std::string &path, int type, GError **error) {
  struct sockaddr_un addr;
  if (!MakeAddress(path, &addr, error) || !RemoveStaleSocket(path, error)) {
    return -1;
  }
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetErrno(error, errno, "cannot make a socket for", path);
    return -1;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd, 8) != 0) {
    int err = errno;
    close(fd);
    SetErrno(error, err, "cannot listen on", path);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string &path, GError **error) {
  struct sockaddr_un addr;
  if (!MakeAddress(path, &addr, error)) {
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetErrno(error, errno, "cannot make a socket for", path);
    return -1;
  }
  int rc;
  do {
    // A non-blocking UNIX connect succeeds or fails at once, without the in-progress state of TCP,
    // so a returned descriptor is ready for use. Only an interrupted call is repeated; waiting for
    // a server is left to the caller.
    rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    close(fd);
    SetErrno(error, err, "cannot connect to", path);
    return -1;
  }
  return fd;
}

int ListenLoopback(unsigned port, int *boundPort, GError **error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetErrno(error, errno, "cannot make a socket for", "127.0.0.1");
    return -1;
  }
  int one = 1;
  // This lets the host bind its port again while connections of an earlier run linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // For port 0 the kernel picks the port, and getsockname writes it back into addr, from which the
  // caller's *boundPort is filled.
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
    int err = errno;
    close(fd);
    SetErrno(error, err, "cannot listen on", "127.0.0.1:" + std::to_string(port));
    return -1;
  }
  *boundPort = ntohs(addr.sin_port);
  return fd;
}

} // namespace brenhost

// The channel to the host over a UNIX SOCK_SEQPACKET socket, one frame per
// packet (rpcWire.h), or over a byte stream, each frame behind its prefix
// (rpcStream.h): the Linux transport under the shared core (rpcPeer.h).
#include "rpcPeer.h"

#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>
#include <brentools/rpcWire.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace brentools {

namespace {

using rpc::Clock;
using rpc::Earliest;
using rpc::SendLimit;

// After recv() yields 0: the peer has gone, or it sent an empty packet.
bool PeerHungUp(int fd) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// A packet socket; or a byte stream with wakeFd, an eventfd that stands in
// for shutdown() (a character device has none).
class Socket : public rpc::Transport {
public:
  explicit Socket(int fd, int wakeFd = -1) : Transport(wakeFd >= 0), fd_(fd), wakeFd_(wakeFd) {}
  ~Socket() override {
    close(fd_);
    if (wakeFd_ >= 0) {
      close(wakeFd_);
    }
  }

  // One packet is one frame, so concurrent writers need no lock.
  WriteResult Write(const std::string &frame, const SendLimit &limit = {}) const override {
    if (Stream()) {
      return WriteStream(frame, limit);
    }
    std::chrono::milliseconds timeout = SendTimeout();
    Clock::time_point timeoutAt = Clock::now() + timeout;
    bool deadlineFirst = false;
    for (;;) {
      Clock::time_point until = timeoutAt;
      std::optional<Clock::time_point> deadline = Earliest(Deadline(), limit);
      deadlineFirst = deadline && *deadline < until;
      if (deadlineFirst) {
        until = *deadline;
      }
      ssize_t n = send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(frame.size())) {
        return WriteResult::Sent;
      }
      if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return WriteResult::Failed;
      }
      if (errno == EINTR) {
        continue;
      }
      Clock::time_point now = Clock::now();
      if (now >= until) {
        break;
      }
      // rounded up, so a wait never ends just before its time
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (limit) {
        left = std::min(left, kLimitSlice);
      }
      struct pollfd p = {fd_, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return WriteResult::Failed;
      }
    }
    if (deadlineFirst) {
      return WriteResult::PastDeadline;
    }
    GiveUp(timeout);
    return WriteResult::Failed;
  }

  void Shutdown() const override {
    if (Stream()) {
      shut_ = true;
      // never read: every poll on it, the reader's and the writers', wakes
      // from now on
      uint64_t one = 1;
      ssize_t n = write(wakeFd_, &one, sizeof one);
      (void)n; // a counter that is already nonzero wakes them as well
    } else {
      shutdown(fd_, SHUT_RDWR);
    }
  }

  ReadResult Read(std::string &buffer, std::optional<Clock::time_point> until,
                  const std::function<bool()> &closing) override {
    return Stream() ? ReadStream(buffer, until, closing) : ReadPacket(buffer, closing);
  }

  void SayWriteFailed(int err) const override {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: send failed: %s\n",
          g_strerror(err));
  }

private:
  // On a stream a frame goes in pieces, one writer at a time, so that
  // frames never interleave.  A frame begun and not finished leaves the
  // stream cut: the channel is given up then, and the peer starts afresh
  // (its reader drops the half frame).
  WriteResult WriteStream(const std::string &frame, const SendLimit &limit) const {
    std::chrono::milliseconds timeout = SendTimeout();
    Clock::time_point timeoutAt = Clock::now() + timeout;
    WriteTurn turn(this);
    size_t done = 0;
    bool deadlineFirst = false;
    for (;;) {
      Clock::time_point until = timeoutAt;
      std::optional<Clock::time_point> deadline = Earliest(Deadline(), limit);
      deadlineFirst = deadline && *deadline < until;
      if (deadlineFirst) {
        until = *deadline;
      }
      if (shut_) {
        return WriteResult::Failed;
      }
      Clock::time_point now = Clock::now();
      if (!turn.Owned()) {
        // another frame is on its way; wait for it as for the peer
        if (now >= until) {
          break;
        }
        turn.TryTake(std::min<Clock::time_point>(until, now + kLimitSlice));
        continue;
      }
      ssize_t n = write(fd_, frame.data() + done, frame.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        if (done == frame.size()) {
          return WriteResult::Sent;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        int err = n == 0 ? EPIPE : errno;
        Shutdown();
        errno = err;
        return WriteResult::Failed;
      }
      now = Clock::now();
      if (now >= until) {
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (limit) {
        left = std::min(left, kLimitSlice);
      }
      struct pollfd p[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      int ready = poll(p, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        return WriteResult::Failed;
      }
      // a port without a host hangs up rather than take bytes
      if (ready > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        Shutdown();
        errno = EPIPE;
        return WriteResult::Failed;
      }
    }
    if (deadlineFirst && done == 0) {
      return WriteResult::PastDeadline;
    }
    if (deadlineFirst) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: a frame was cut short by the deadline; the host starts afresh\n");
      Shutdown();
      errno = ETIMEDOUT;
      return WriteResult::Failed;
    }
    GiveUp(timeout);
    errno = ETIMEDOUT;
    return WriteResult::Failed;
  }

  // the port ends when it reads its end (no host is connected to it any more)
  ReadResult ReadStream(std::string &buffer, std::optional<Clock::time_point> until,
                        const std::function<bool()> &closing) {
    for (;;) {
      int waitMs = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int ready = poll(p, 2, waitMs);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: poll failed: %s\n",
              g_strerror(errno));
        return {ReadResult::Kind::End};
      }
      if (p[1].revents != 0) {
        return {ReadResult::Kind::End}; // closing, or a writer gave the host up
      }
      if (ready == 0) {
        return {ReadResult::Kind::TimedOut};
      }
      if ((p[0].revents & POLLIN) == 0) {
        return {ReadResult::Kind::End}; // hung up with nothing more to read: no host on the port
      }
      ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        continue;
      }
      if (n < 0) {
        if (!closing()) {
          g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: read failed: %s\n",
                g_strerror(errno));
        }
        return {ReadResult::Kind::End};
      }
      if (n == 0) {
        return {ReadResult::Kind::End};
      }
      return {ReadResult::Kind::Bytes, static_cast<size_t>(n)};
    }
  }

  ReadResult ReadPacket(std::string &buffer, const std::function<bool()> &closing) {
    for (;;) {
      // MSG_TRUNC yields the packet's real length, so an oversized one shows
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        if (!closing()) {
          g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: read failed: %s\n",
                g_strerror(errno));
        }
        return {ReadResult::Kind::End};
      }
      if (n == 0 && (closing() || PeerHungUp(fd_))) {
        return {ReadResult::Kind::End};
      }
      return {ReadResult::Kind::Bytes, static_cast<size_t>(n)};
    }
  }

  int fd_;
  int wakeFd_;
  mutable std::atomic<bool> shut_{false};
};

} // namespace

std::unique_ptr<SocketRpcChannel> SocketRpcChannel::Connect(const std::string &path,
                                                            CommandCallback onCommand,
                                                            LostCallback onLost) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // non-blocking for the connect only: a listener whose backlog is full
  // (one that never accepts) is EAGAIN to retry, not a caller stuck for good
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return nullptr;
  }
  int flags = -1;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      (flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  // the host speaks for the hypervisor: only root or our own user may be
  // listening there, never another local account that took the path
  struct ucred peer = {};
  socklen_t peerLen = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0 ||
      (peer.uid != 0 && peer.uid != getuid())) {
    // callers retry every few seconds: the same refusal is said once
    bool again = rpc::RefusedBefore(path, peer.uid);
    g_log(BRENTOOLS_LOG_DOMAIN, again ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: refusing the host at %s: it runs as uid %u\n", path.c_str(),
          static_cast<unsigned>(peer.uid));
    close(fd);
    errno = EPERM;
    return nullptr;
  }
  rpc::RefusalOver(path);
  return std::unique_ptr<SocketRpcChannel>(new SocketRpcChannel(std::make_unique<Impl>(
      std::make_shared<Socket>(fd), std::move(onCommand), std::move(onLost))));
}

std::unique_ptr<SocketRpcChannel> SocketRpcChannel::OpenPort(const std::string &path,
                                                             CommandCallback onCommand,
                                                             LostCallback onLost) {
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  // A port is a character device that the system made, owned by root (or,
  // standing in for one, by our own user); anything else at the path is
  // refused, said once until it changes, as for a socket's listener.
  struct stat st = {};
  const char *refusal = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    refusal = "it is not a character device";
    errno = ENODEV;
  } else if (st.st_uid != 0 && st.st_uid != getuid()) {
    refusal = "it belongs to another user";
    errno = EPERM;
  }
  if (refusal != nullptr) {
    int err = errno;
    uid_t key = S_ISCHR(st.st_mode) ? st.st_uid : static_cast<uid_t>(-1);
    bool again = rpc::RefusedBefore(path, key);
    g_log(BRENTOOLS_LOG_DOMAIN, again ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: refusing the port %s: %s\n", path.c_str(), refusal);
    close(fd);
    errno = err;
    return nullptr;
  }
  rpc::RefusalOver(path);
  // the port opens whether a host is connected to its other end or not;
  // without one it hangs up, which is no channel yet
  struct pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    close(fd);
    errno = ENOTCONN;
    return nullptr;
  }
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  return std::unique_ptr<SocketRpcChannel>(new SocketRpcChannel(std::make_unique<Impl>(
      std::make_shared<Socket>(fd, wakeFd), std::move(onCommand), std::move(onLost))));
}

} // namespace brentools

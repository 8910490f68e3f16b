// The channel to the host over a UNIX SOCK_SEQPACKET socket, one frame per
// packet (rpcWire.h).
#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>
#include <brentools/rpcWire.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace brentools {

namespace {

constexpr size_t kMaxFrame = sizeof(wire::Header) + wire::kMaxPayload;

// The socket itself.  Shared with the reply functions of host commands,
// which may run after the channel is gone: the descriptor stays open (shut
// down) until the last of them lets go, so it is never reused under them.
class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(fd_); }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  int Fd() const { return fd_; }
  // one packet is one frame, so concurrent writers need no lock
  bool Write(const std::string &frame) const {
    ssize_t n;
    do {
      n = send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(frame.size());
  }
  void Shutdown() const { shutdown(fd_, SHUT_RDWR); }

private:
  int fd_;
};

// After recv() yields 0: the peer has gone, or it sent an empty packet.
bool PeerHungUp(int fd) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

} // namespace

class SocketRpcChannel::Impl {
public:
  Impl(int fd, CommandCallback onCommand, LostCallback onLost)
      : socket_(std::make_shared<Socket>(fd)), onCommand_(std::move(onCommand)),
        onLost_(std::move(onLost)) {
    reader_ = std::thread([this] { ReadLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    // wakes the reader, which then fails every waiter
    socket_->Shutdown();
    reader_.join();
  }

  RpcResult Send(const std::string &message) {
    if (message.size() > wire::kMaxPayload) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: message of %zu bytes is too long to send\n", message.size());
      return RpcResult{};
    }
    Waiter waiter;
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_) {
        return RpcResult{};
      }
      do {
        id = nextId_++;
      } while (id == 0 || waiters_.count(id) != 0);
      waiters_[id] = &waiter;
    }
    if (!socket_->Write(wire::Encode({wire::Kind::Request, false, false, id, message}))) {
      int err = errno;
      std::lock_guard<std::mutex> lock(mutex_);
      waiters_.erase(id);
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: send failed: %s\n",
            g_strerror(err));
      return RpcResult{};
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // bounded, so a host that stops answering cannot hang the main loop
    // or a pool thread for good; a reply that comes later finds no waiter
    // and is dropped
    if (!waiter.wake.wait_for(lock, replyTimeout_,
                              [&] { return waiter.done || !connected_; })) {
      waiters_.erase(id);
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: no reply within %lld ms; the message counts as failed\n",
            static_cast<long long>(replyTimeout_.count()));
      return RpcResult{};
    }
    waiters_.erase(id);
    return waiter.done ? waiter.result : RpcResult{};
  }

  void SetReplyTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    replyTimeout_ = timeout;
  }

  bool IsConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }

private:
  struct Waiter {
    std::condition_variable wake;
    bool done = false;
    RpcResult result;
  };

  void ReadLoop() {
    std::string buffer(kMaxFrame, '\0');
    for (;;) {
      // MSG_TRUNC yields the packet's real length, so an oversized one shows
      ssize_t n = recv(socket_->Fd(), buffer.data(), buffer.size(), MSG_TRUNC);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        if (!Closing()) {
          g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: read failed: %s\n",
                g_strerror(errno));
        }
        break;
      }
      if (n == 0 && (Closing() || PeerHungUp(socket_->Fd()))) {
        break;
      }
      std::optional<wire::Frame> frame;
      if (static_cast<size_t>(n) <= buffer.size()) {
        frame = wire::Decode(buffer.data(), static_cast<size_t>(n));
      }
      if (!frame) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: malformed frame of %zd bytes dropped\n", n);
        continue;
      }
      if (frame->kind == wire::Kind::Reply) {
        DeliverReply(*frame);
      } else {
        DispatchCommand(std::move(*frame));
      }
    }
    Lose();
  }

  bool Closing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_;
  }

  void DeliverReply(const wire::Frame &frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiters_.find(frame.id);
    if (it == waiters_.end() || it->second->done) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: reply to unknown request %u dropped\n", frame.id);
      return;
    }
    Waiter *waiter = it->second;
    waiter->result.ok = frame.ok;
    if (frame.hasText) {
      waiter->result.reply = frame.payload;
    }
    waiter->done = true;
    waiter->wake.notify_one();
  }

  void DispatchCommand(wire::Frame frame) {
    auto replied = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Socket> socket = socket_;
    uint32_t id = frame.id;
    HostCommand command{std::move(frame.payload), [socket, replied, id](bool ok,
                                                                        const std::string &text) {
      if (replied->exchange(true)) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: request %u already answered\n", id);
        return;
      }
      if (text.size() > wire::kMaxPayload ||
          !socket->Write(wire::Encode({wire::Kind::Reply, ok, true, id, text}))) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: reply to request %u not sent\n", id);
      }
    }};
    if (!onCommand_) {
      command.reply(false, "");
      return;
    }
    onCommand_(std::move(command));
  }

  void Lose() {
    bool tell;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
      for (auto &entry : waiters_) {
        entry.second->wake.notify_one();
      }
      // a channel closed on purpose is not lost
      tell = !closing_;
    }
    if (tell) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "SocketRpcChannel: the host has gone\n");
      if (onLost_) {
        onLost_();
      }
    }
  }

  std::shared_ptr<Socket> socket_;
  CommandCallback onCommand_;
  LostCallback onLost_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, Waiter *> waiters_;
  uint32_t nextId_ = 1;
  std::chrono::milliseconds replyTimeout_ = SocketRpcChannel::kDefaultReplyTimeout;
  bool connected_ = true;
  bool closing_ = false;
  std::thread reader_; // last: starts once everything above exists
};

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
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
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
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: refusing the host at %s: it runs as uid %u\n", path.c_str(),
          static_cast<unsigned>(peer.uid));
    close(fd);
    errno = EPERM;
    return nullptr;
  }
  return std::unique_ptr<SocketRpcChannel>(new SocketRpcChannel(
      std::make_unique<Impl>(fd, std::move(onCommand), std::move(onLost))));
}

SocketRpcChannel::SocketRpcChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketRpcChannel::~SocketRpcChannel() = default;

RpcResult SocketRpcChannel::Send(const std::string &message) {
  return impl_->Send(message);
}

bool SocketRpcChannel::IsConnected() const {
  return impl_->IsConnected();
}

void SocketRpcChannel::SetReplyTimeout(std::chrono::milliseconds timeout) {
  impl_->SetReplyTimeout(timeout);
}

} // namespace brentools

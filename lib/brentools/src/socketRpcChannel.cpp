// The channel to the host over a UNIX SOCK_SEQPACKET socket, one frame per
// packet (rpcWire.h), or over a byte stream, each frame behind its prefix
// (rpcStream.h).
#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>
#include <brentools/rpcStream.h>
#include <brentools/rpcWire.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace brentools {

namespace {

constexpr size_t kMaxFrame = wire::kMaxFrame;

using Clock = std::chrono::steady_clock;

// a test seam: a positive number of milliseconds from the environment
std::optional<std::chrono::milliseconds> TestMs(const char *name) {
  const char *text = getenv(name);
  if (text == nullptr) {
    return std::nullopt;
  }
  guint64 ms = g_ascii_strtoull(text, nullptr, 10);
  if (ms == 0 || ms > G_MAXINT) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds DefaultSendTimeout() {
  static const std::chrono::milliseconds timeout =
      TestMs("BRENTOOLS_TEST_SEND_TIMEOUT_MS").value_or(SocketRpcChannel::kDefaultSendTimeout);
  return timeout;
}

// the earlier of the channel's deadline and a send's own limit
std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> deadline,
                                          const SocketRpcChannel::SendLimit &limit) {
  std::optional<Clock::time_point> own = limit ? limit() : std::nullopt;
  if (own && (!deadline || *own < *deadline)) {
    return own;
  }
  return deadline;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The socket (or the port) itself.  Shared with the reply functions of host
// commands, which may run after the channel is gone: the descriptor stays
// open (shut down) until the last of them lets go, so it is never reused
// under them.
class Socket {
public:
  // a packet socket; or a byte stream with wakeFd, an eventfd that stands
  // in for shutdown() (a character device has none)
  explicit Socket(int fd, int wakeFd = -1) : fd_(fd), wakeFd_(wakeFd) {}
  ~Socket() {
    close(fd_);
    if (wakeFd_ >= 0) {
      close(wakeFd_);
    }
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  enum class WriteResult { Sent, Failed, PastDeadline };

  int Fd() const { return fd_; }
  bool Stream() const { return wakeFd_ >= 0; }
  int WakeFd() const { return wakeFd_; }
  std::string EncodeFrame(const wire::Frame &frame) const {
    return Stream() ? wire::EncodeStream(frame) : wire::Encode(frame);
  }
  // One packet is one frame, so concurrent writers need no lock.  Never
  // blocks for good: a peer that takes no frame within the send timeout is
  // given up (shut down, which the reader sees as a loss); the deadline and
  // the caller's limit only cut this write short.  The limit may move while
  // the write waits, so a write under one looks at it again every slice.
  WriteResult Write(const std::string &frame, const SocketRpcChannel::SendLimit &limit = {}) const {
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
  void Shutdown() const {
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

  std::chrono::milliseconds SendTimeout() const {
    return std::chrono::milliseconds(sendTimeoutMs_.load());
  }
  void SetSendTimeout(std::chrono::milliseconds timeout) { sendTimeoutMs_ = timeout.count(); }
  std::optional<Clock::time_point> Deadline() const {
    Clock::rep ticks = deadline_.load();
    if (ticks == kNoDeadline) {
      return std::nullopt;
    }
    return Clock::time_point(Clock::duration(ticks));
  }
  void SetDeadline(std::optional<Clock::time_point> deadline) {
    deadline_ = deadline ? deadline->time_since_epoch().count() : kNoDeadline;
  }

private:
  void GiveUp(std::chrono::milliseconds timeout) const {
    if (!gaveUp_.exchange(true)) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: the host took no frame within %lld ms; treating it as lost\n",
            static_cast<long long>(timeout.count()));
    }
    Shutdown();
  }

  // On a stream a frame goes in pieces, one writer at a time, so that
  // frames never interleave.  A frame begun and not finished leaves the
  // stream cut: the channel is given up then, and the peer starts afresh
  // (its reader drops the half frame).
  WriteResult WriteStream(const std::string &frame, const SocketRpcChannel::SendLimit &limit) const {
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

  // The stream's one writer at a time: taken with a bound, given back when
  // the write ends (a mutex and a condition rather than a timed mutex, whose
  // timed lock the thread sanitizer does not follow).
  class WriteTurn {
  public:
    explicit WriteTurn(const Socket *socket) : socket_(socket) {}
    ~WriteTurn() {
      if (owned_) {
        std::lock_guard<std::mutex> lock(socket_->turnMutex_);
        socket_->turnTaken_ = false;
        socket_->turnFree_.notify_one();
      }
    }
    WriteTurn(const WriteTurn &) = delete;
    WriteTurn &operator=(const WriteTurn &) = delete;
    bool Owned() const { return owned_; }
    // waits until the turn is free (then takes it) or until then
    void TryTake(Clock::time_point until) {
      std::unique_lock<std::mutex> lock(socket_->turnMutex_);
      if (socket_->turnFree_.wait_until(lock, until, [this] { return !socket_->turnTaken_; })) {
        socket_->turnTaken_ = true;
        owned_ = true;
      }
    }

  private:
    const Socket *socket_;
    bool owned_ = false;
  };

  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
  // how often a write under a limit looks at it again
  static constexpr std::chrono::milliseconds kLimitSlice{20};
  int fd_;
  int wakeFd_;
  mutable std::mutex turnMutex_;
  mutable std::condition_variable turnFree_;
  mutable bool turnTaken_ = false; // under turnMutex_
  mutable std::atomic<bool> shut_{false};
  // read by every writer, the reply functions of host commands included
  std::atomic<std::chrono::milliseconds::rep> sendTimeoutMs_{DefaultSendTimeout().count()};
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  mutable std::atomic<bool> gaveUp_{false};
};

// What a refused listener was, per path: it is warned about once, and then
// at debug level until it changes (another user, or a host we took).
std::mutex gRefusedMutex;
std::map<std::string, uid_t> gRefused;

void LogSummary(const char *what, const std::optional<RepeatedWarning::Summary> &summary) {
  if (summary) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: %u more %s in the last %.1f s\n", summary->count, what,
          Seconds(summary->span));
  }
}

// After recv() yields 0: the peer has gone, or it sent an empty packet.
bool PeerHungUp(int fd) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

} // namespace

class SocketRpcChannel::Impl {
public:
  Impl(std::shared_ptr<Socket> socket, CommandCallback onCommand, LostCallback onLost)
      : socket_(std::move(socket)), onCommand_(std::move(onCommand)),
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

  RpcResult Send(const std::string &message, const SendLimit &limit) {
    if (message.size() > wire::kMaxPayload) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: message of %zu bytes is too long to send\n", message.size());
      return RpcResult{};
    }
    Waiter waiter;
    uint32_t id;
    Clock::time_point replyUntil;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_) {
        return RpcResult{};
      }
      Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> deadline = Earliest(socket_->Deadline(), limit);
      if (deadline && *deadline <= now) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
              "SocketRpcChannel: past the deadline; message not sent\n");
        return RpcResult{};
      }
      replyUntil = now + replyTimeout_;
      do {
        id = nextId_++;
      } while (id == 0 || waiters_.count(id) != 0);
      waiters_[id] = &waiter;
    }
    Socket::WriteResult written =
        socket_->Write(socket_->EncodeFrame({wire::Kind::Request, false, false, id, message}), limit);
    if (written != Socket::WriteResult::Sent) {
      int err = errno;
      std::lock_guard<std::mutex> lock(mutex_);
      waiters_.erase(id);
      if (written == Socket::WriteResult::PastDeadline) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: the host took no frame by the deadline; message not sent\n");
      } else {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: send failed: %s\n",
              g_strerror(err));
      }
      return RpcResult{};
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // bounded, so a host that stops answering cannot hang the main loop
    // or a pool thread for good; a reply that comes later finds no waiter
    // and is dropped.  A deadline set meanwhile cuts the wait short too.
    bool answered = false;
    bool deadlineFirst = false;
    for (;;) {
      unsigned generation = deadlineGeneration_;
      Clock::time_point until = replyUntil;
      std::optional<Clock::time_point> deadline = Earliest(socket_->Deadline(), limit);
      deadlineFirst = deadline && *deadline < until;
      if (deadlineFirst) {
        until = *deadline;
      }
      if (waiter.wake.wait_until(lock, until, [&] {
            return waiter.done || !connected_ || generation != deadlineGeneration_;
          })) {
        if (generation != deadlineGeneration_ && !waiter.done && connected_) {
          continue;
        }
        answered = true;
      }
      break;
    }
    if (!answered) {
      waiters_.erase(id);
      if (deadlineFirst) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: no reply by the deadline; the message counts as failed\n");
      } else {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: no reply within %lld ms; the message counts as failed\n",
              static_cast<long long>(replyTimeout_.count()));
      }
      return RpcResult{};
    }
    waiters_.erase(id);
    return waiter.done ? waiter.result : RpcResult{};
  }

  void SetReplyTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    replyTimeout_ = timeout;
  }

  void SetSendTimeout(std::chrono::milliseconds timeout) { socket_->SetSendTimeout(timeout); }

  void SetDeadline(std::optional<Clock::time_point> deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_->SetDeadline(deadline);
    // the ones already waiting take it in too
    WakeWaiters();
  }

  void Interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    WakeWaiters();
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

  // under mutex_: every waiting send looks at its deadline and limit again
  void WakeWaiters() {
    deadlineGeneration_++;
    for (auto &entry : waiters_) {
      entry.second->wake.notify_one();
    }
  }

  void ReadLoop() {
    if (socket_->Stream()) {
      ReadStreamLoop();
    } else {
      ReadPacketLoop();
    }
    LogSummary("malformed frames", malformed_.Flush());
    LogSummary("bytes that were no frame", skipped_.Flush());
    LogSummary("replies to unknown requests", strayReplies_.Flush());
    Lose();
  }

  void Handle(wire::Frame frame) {
    if (frame.kind == wire::Kind::Reply) {
      DeliverReply(frame);
    } else {
      LogSummary("replies to unknown requests", strayReplies_.Tick());
      DispatchCommand(std::move(frame));
    }
  }

  // Bytes as they come, frames as they are whole.  The stream ends (the
  // channel is lost) when the port reads its end (no host is connected to
  // it any more), and also when a frame begun stays unfinished for the send
  // timeout: its peer went in the middle of it, and the one after it may
  // already be sending, so the channel starts afresh rather than wait on a
  // length that will never come.
  void ReadStreamLoop() {
    wire::StreamDecoder decoder;
    std::string buffer(kMaxFrame, '\0');
    bool midFrame = false;
    Clock::time_point begun{}; // of the frame not yet whole
    for (;;) {
      int waitMs = -1;
      if (midFrame) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
            begun + socket_->SendTimeout() - Clock::now());
        waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      struct pollfd p[2] = {{socket_->Fd(), POLLIN, 0}, {socket_->WakeFd(), POLLIN, 0}};
      int ready = poll(p, 2, waitMs);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: poll failed: %s\n",
              g_strerror(errno));
        break;
      }
      if (p[1].revents != 0) {
        break; // closing, or a writer gave the host up
      }
      if (ready == 0) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: the host left a frame unfinished for %lld ms; starting afresh\n",
              static_cast<long long>(socket_->SendTimeout().count()));
        break;
      }
      if ((p[0].revents & POLLIN) == 0) {
        break; // hung up with nothing more to read: no host on the port
      }
      ssize_t n = read(socket_->Fd(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        continue;
      }
      if (n < 0) {
        if (!Closing()) {
          g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: read failed: %s\n",
                g_strerror(errno));
        }
        break;
      }
      if (n == 0) {
        break;
      }
      decoder.Feed(buffer.data(), static_cast<size_t>(n));
      bool whole = false;
      for (;;) {
        std::optional<wire::Frame> frame = decoder.Next();
        // said before the frame that follows them
        if (size_t skipped = decoder.TakeSkipped(); skipped > 0) {
          std::optional<RepeatedWarning::Summary> summary;
          // summed up in bytes, as the full line says them
          unsigned bytes = static_cast<unsigned>(std::min<size_t>(skipped, UINT_MAX));
          bool full = skipped_.Hit(bytes, summary);
          LogSummary("bytes that were no frame", summary);
          if (full) {
            g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                  "SocketRpcChannel: %zu bytes that were no frame skipped\n", skipped);
          }
        } else if (frame) {
          LogSummary("bytes that were no frame", skipped_.Tick());
        }
        if (!frame) {
          break;
        }
        whole = true;
        Handle(std::move(*frame));
      }
      if (decoder.Pending() == 0) {
        midFrame = false;
      } else if (!midFrame || whole) {
        midFrame = true;
        begun = Clock::now();
      }
    }
    if (decoder.Pending() > 0 && !Closing()) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE,
            "SocketRpcChannel: %zu bytes of an unfinished frame dropped\n", decoder.Pending());
    }
  }

  void ReadPacketLoop() {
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
        // a peer can send junk as fast as we read it: the first in full,
        // the rest summed up
        std::optional<RepeatedWarning::Summary> summary;
        bool full = malformed_.Hit(summary);
        LogSummary("malformed frames", summary);
        if (full) {
          g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                "SocketRpcChannel: malformed frame of %zd bytes dropped\n", n);
        }
        continue;
      }
      LogSummary("malformed frames", malformed_.Tick());
      Handle(std::move(*frame));
    }
  }

  bool Closing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_;
  }

  void DeliverReply(const wire::Frame &frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiters_.find(frame.id);
    if (it == waiters_.end() || it->second->done) {
      std::optional<RepeatedWarning::Summary> summary;
      bool full = strayReplies_.Hit(summary);
      LogSummary("replies to unknown requests", summary);
      if (full) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: reply to unknown request %u dropped\n", frame.id);
      }
      return;
    }
    LogSummary("replies to unknown requests", strayReplies_.Tick());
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
          socket->Write(socket->EncodeFrame({wire::Kind::Reply, ok, true, id, text})) !=
              Socket::WriteResult::Sent) {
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
  unsigned deadlineGeneration_ = 0;
  // the reader thread's own
  RepeatedWarning malformed_;
  RepeatedWarning skipped_;
  RepeatedWarning strayReplies_;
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
    bool again;
    {
      std::lock_guard<std::mutex> lock(gRefusedMutex);
      auto it = gRefused.find(path);
      again = it != gRefused.end() && it->second == peer.uid;
      gRefused[path] = peer.uid;
    }
    g_log(BRENTOOLS_LOG_DOMAIN, again ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: refusing the host at %s: it runs as uid %u\n", path.c_str(),
          static_cast<unsigned>(peer.uid));
    close(fd);
    errno = EPERM;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(gRefusedMutex);
    gRefused.erase(path);
  }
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
    bool again;
    {
      std::lock_guard<std::mutex> lock(gRefusedMutex);
      auto it = gRefused.find(path);
      again = it != gRefused.end() && it->second == key;
      gRefused[path] = key;
    }
    g_log(BRENTOOLS_LOG_DOMAIN, again ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: refusing the port %s: %s\n", path.c_str(), refusal);
    close(fd);
    errno = err;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(gRefusedMutex);
    gRefused.erase(path);
  }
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

SocketRpcChannel::SocketRpcChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketRpcChannel::~SocketRpcChannel() = default;

RpcResult SocketRpcChannel::Send(const std::string &message) {
  return impl_->Send(message, {});
}

RpcResult SocketRpcChannel::Send(const std::string &message, const SendLimit &limit) {
  return impl_->Send(message, limit);
}

void SocketRpcChannel::Interrupt() {
  impl_->Interrupt();
}

bool SocketRpcChannel::IsConnected() const {
  return impl_->IsConnected();
}

void SocketRpcChannel::SetReplyTimeout(std::chrono::milliseconds timeout) {
  impl_->SetReplyTimeout(timeout);
}

void SocketRpcChannel::SetSendTimeout(std::chrono::milliseconds timeout) {
  impl_->SetSendTimeout(timeout);
}

void SocketRpcChannel::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  impl_->SetDeadline(deadline);
}

} // namespace brentools

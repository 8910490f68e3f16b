// The channel to the host on Windows: a device opened by name (the
// virtio-serial port \\.\Global\org.brennic.tools.0, or a COM port such as
// \\.\COM5), a byte stream carrying each frame behind its prefix
// (rpcStream.h), exactly as the Linux port does.  Reads and writes are
// overlapped, so the reader thread and any writer use the one handle at the
// same time; a manual-reset event stands in for shutdown(), which a device
// handle has no equivalent of.
#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>
#include <brentools/rpcStream.h>
#include <brentools/rpcWire.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// milliseconds until a time point, rounded up, for WaitForMultipleObjects
DWORD MsUntil(Clock::time_point until) {
  Clock::time_point now = Clock::now();
  if (until <= now) {
    return 0;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

std::string ErrorText(DWORD code) {
  g_autofree gchar *text = g_win32_error_message(static_cast<gint>(code));
  return text != nullptr && text[0] != '\0' ? std::string(text) : "error " + std::to_string(code);
}

int ErrnoOf(DWORD code) {
  switch (code) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_BAD_NETPATH:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
    return EACCES;
  case ERROR_SHARING_VIOLATION:
    return EBUSY;
  default:
    return EIO;
  }
}

// One overlapped operation's event and record; the operation is always
// finished (completed or cancelled and waited for) before this goes.
class Overlapped {
public:
  Overlapped() { ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() {
    if (ov_.hEvent != nullptr) {
      CloseHandle(ov_.hEvent);
    }
  }
  Overlapped(const Overlapped &) = delete;
  Overlapped &operator=(const Overlapped &) = delete;
  bool Valid() const { return ov_.hEvent != nullptr; }
  OVERLAPPED *Get() {
    HANDLE event = ov_.hEvent;
    ResetEvent(event);
    ov_ = OVERLAPPED{};
    ov_.hEvent = event;
    return &ov_;
  }
  HANDLE Event() const { return ov_.hEvent; }
  // cancels what is pending on handle and waits for it to end; the bytes
  // it moved all the same
  DWORD Cancel(HANDLE handle) {
    CancelIoEx(handle, &ov_);
    DWORD n = 0;
    GetOverlappedResult(handle, &ov_, &n, TRUE);
    return n;
  }

private:
  OVERLAPPED ov_ = {};
};

// The device itself.  Shared with the reply functions of host commands,
// which may run after the channel is gone: the handle stays open until the
// last of them lets go, so it is never reused under them.
class Port {
public:
  Port(HANDLE handle, HANDLE wake) : handle_(handle), wake_(wake) {}
  ~Port() {
    CloseHandle(handle_);
    CloseHandle(wake_);
  }
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  enum class WriteResult { Sent, Failed, PastDeadline };

  HANDLE Handle() const { return handle_; }
  HANDLE Wake() const { return wake_; }
  bool Shut() const { return shut_; }

  // A frame goes in pieces, one writer at a time, so that frames never
  // interleave.  A frame begun and not finished leaves the stream cut: the
  // channel is given up then, and the peer starts afresh (its reader drops
  // the half frame).  A peer that takes no frame within the send timeout is
  // given up too; the deadline and the caller's limit only cut a write short
  // that has not begun.
  WriteResult Write(const std::string &frame, const SocketRpcChannel::SendLimit &limit = {}) const {
    std::chrono::milliseconds timeout = SendTimeout();
    Clock::time_point timeoutAt = Clock::now() + timeout;
    WriteTurn turn(this);
    bool deadlineFirst = false;
    // the turn, as long as another frame is on its way
    while (!turn.Owned()) {
      std::optional<Clock::time_point> deadline = Earliest(Deadline(), limit);
      deadlineFirst = deadline && *deadline < timeoutAt;
      Clock::time_point until = deadlineFirst ? *deadline : timeoutAt;
      if (shut_) {
        return WriteResult::Failed;
      }
      if (Clock::now() >= until) {
        if (deadlineFirst) {
          return WriteResult::PastDeadline;
        }
        GiveUp(timeout);
        errno = ETIMEDOUT;
        return WriteResult::Failed;
      }
      turn.TryTake(std::min<Clock::time_point>(until, Clock::now() + kLimitSlice));
    }
    Overlapped op;
    if (!op.Valid()) {
      return WriteResult::Failed;
    }
    size_t done = 0;
    while (done < frame.size()) {
      if (shut_) {
        return WriteResult::Failed;
      }
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(frame.size() - done);
      OVERLAPPED *ov = op.Get();
      if (WriteFile(handle_, frame.data() + done, chunk, &n, ov)) {
        // finished at once; n may still be short
        GetOverlappedResult(handle_, ov, &n, FALSE);
      } else if (GetLastError() != ERROR_IO_PENDING) {
        DWORD code = GetLastError();
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "SocketRpcChannel: write failed: %s\n",
              ErrorText(code).c_str());
        Shutdown();
        errno = EPIPE;
        return WriteResult::Failed;
      } else {
        // pending: waited for in slices, so a limit that moves is seen
        bool finished = false;
        for (;;) {
          std::optional<Clock::time_point> deadline = Earliest(Deadline(), limit);
          deadlineFirst = deadline && *deadline < timeoutAt;
          Clock::time_point until = deadlineFirst ? *deadline : timeoutAt;
          DWORD waitMs = MsUntil(until);
          if (limit) {
            waitMs = std::min<DWORD>(waitMs, static_cast<DWORD>(kLimitSlice.count()));
          }
          HANDLE events[2] = {op.Event(), wake_};
          DWORD which = WaitForMultipleObjects(2, events, FALSE, waitMs);
          if (which == WAIT_OBJECT_0) {
            finished = GetOverlappedResult(handle_, ov, &n, FALSE) != 0;
            if (!finished) {
              g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
                    "SocketRpcChannel: write failed: %s\n", ErrorText(GetLastError()).c_str());
              Shutdown();
              errno = EPIPE;
              return WriteResult::Failed;
            }
            break;
          }
          if (which == WAIT_OBJECT_0 + 1) {
            op.Cancel(handle_);
            return WriteResult::Failed;
          }
          if (which != WAIT_TIMEOUT) {
            op.Cancel(handle_);
            return WriteResult::Failed;
          }
          if (Clock::now() < until) {
            continue;
          }
          n = op.Cancel(handle_);
          done += n;
          if (deadlineFirst && done == 0) {
            return WriteResult::PastDeadline;
          }
          if (done == frame.size()) {
            return WriteResult::Sent; // finished as it was cancelled
          }
          if (deadlineFirst) {
            g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                  "SocketRpcChannel: a frame was cut short by the deadline; the host starts "
                  "afresh\n");
            Shutdown();
          } else {
            GiveUp(timeout);
          }
          errno = ETIMEDOUT;
          return WriteResult::Failed;
        }
      }
      done += n;
    }
    return WriteResult::Sent;
  }

  void Shutdown() const {
    shut_ = true;
    SetEvent(wake_); // manual reset: every wait on it wakes from now on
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

  // the stream's one writer at a time (as on Linux: a mutex and a condition)
  class WriteTurn {
  public:
    explicit WriteTurn(const Port *port) : port_(port) {}
    ~WriteTurn() {
      if (owned_) {
        std::lock_guard<std::mutex> lock(port_->turnMutex_);
        port_->turnTaken_ = false;
        port_->turnFree_.notify_one();
      }
    }
    WriteTurn(const WriteTurn &) = delete;
    WriteTurn &operator=(const WriteTurn &) = delete;
    bool Owned() const { return owned_; }
    void TryTake(Clock::time_point until) {
      std::unique_lock<std::mutex> lock(port_->turnMutex_);
      if (port_->turnFree_.wait_until(lock, until, [this] { return !port_->turnTaken_; })) {
        port_->turnTaken_ = true;
        owned_ = true;
      }
    }

  private:
    const Port *port_;
    bool owned_ = false;
  };

  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
  static constexpr std::chrono::milliseconds kLimitSlice{20};
  HANDLE handle_;
  HANDLE wake_;
  mutable std::mutex turnMutex_;
  mutable std::condition_variable turnFree_;
  mutable bool turnTaken_ = false; // under turnMutex_
  mutable std::atomic<bool> shut_{false};
  std::atomic<std::chrono::milliseconds::rep> sendTimeoutMs_{DefaultSendTimeout().count()};
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  mutable std::atomic<bool> gaveUp_{false};
};

// What a refused device was, per path: warned about once, then at debug
// level until it changes.
std::mutex gRefusedMutex;
std::map<std::string, DWORD> gRefused;

void LogSummary(const char *what, const std::optional<RepeatedWarning::Summary> &summary) {
  if (summary) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: %u more %s in the last %.1f s\n", summary->count, what,
          Seconds(summary->span));
  }
}

} // namespace

class SocketRpcChannel::Impl {
public:
  Impl(std::shared_ptr<Port> port, CommandCallback onCommand, LostCallback onLost)
      : port_(std::move(port)), onCommand_(std::move(onCommand)), onLost_(std::move(onLost)) {
    reader_ = std::thread([this] { ReadLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    port_->Shutdown();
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
      std::optional<Clock::time_point> deadline = Earliest(port_->Deadline(), limit);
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
    Port::WriteResult written =
        port_->Write(wire::EncodeStream({wire::Kind::Request, false, false, id, message}), limit);
    if (written != Port::WriteResult::Sent) {
      std::lock_guard<std::mutex> lock(mutex_);
      waiters_.erase(id);
      if (written == Port::WriteResult::PastDeadline) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: the host took no frame by the deadline; message not sent\n");
      } else {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: send failed\n");
      }
      return RpcResult{};
    }
    std::unique_lock<std::mutex> lock(mutex_);
    bool answered = false;
    bool deadlineFirst = false;
    for (;;) {
      unsigned generation = deadlineGeneration_;
      Clock::time_point until = replyUntil;
      std::optional<Clock::time_point> deadline = Earliest(port_->Deadline(), limit);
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
    waiters_.erase(id);
    if (!answered) {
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
    return waiter.done ? waiter.result : RpcResult{};
  }

  void SetReplyTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    replyTimeout_ = timeout;
  }

  void SetSendTimeout(std::chrono::milliseconds timeout) { port_->SetSendTimeout(timeout); }

  void SetDeadline(std::optional<Clock::time_point> deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    port_->SetDeadline(deadline);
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

  void WakeWaiters() {
    deadlineGeneration_++;
    for (auto &entry : waiters_) {
      entry.second->wake.notify_one();
    }
  }

  bool Closing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_;
  }

  void ReadLoop() {
    ReadStream();
    LogSummary("bytes that were no frame", skipped_.Flush());
    LogSummary("replies to unknown requests", strayReplies_.Flush());
    Lose();
  }

  // Bytes as they come, frames as they are whole.  The stream ends (the
  // channel is lost) when a read fails (the device went, or its other end
  // did), and when a frame begun stays unfinished for the send timeout.
  void ReadStream() {
    wire::StreamDecoder decoder;
    std::string buffer(kMaxFrame, '\0');
    Overlapped op;
    if (!op.Valid()) {
      return;
    }
    bool midFrame = false;
    Clock::time_point begun{};
    for (;;) {
      if (port_->Shut()) {
        break;
      }
      DWORD n = 0;
      OVERLAPPED *ov = op.Get();
      bool ok = ReadFile(port_->Handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, ov);
      if (ok) {
        GetOverlappedResult(port_->Handle(), ov, &n, FALSE);
      } else if (GetLastError() != ERROR_IO_PENDING) {
        if (!Closing()) {
          g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "SocketRpcChannel: read failed: %s\n",
                ErrorText(GetLastError()).c_str());
        }
        break;
      } else {
        DWORD waitMs = INFINITE;
        if (midFrame) {
          waitMs = MsUntil(begun + port_->SendTimeout());
        }
        HANDLE events[2] = {op.Event(), port_->Wake()};
        DWORD which = WaitForMultipleObjects(2, events, FALSE, waitMs);
        if (which == WAIT_OBJECT_0 + 1) {
          op.Cancel(port_->Handle());
          break; // closing, or a writer gave the host up
        }
        if (which == WAIT_TIMEOUT) {
          op.Cancel(port_->Handle());
          g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                "SocketRpcChannel: the host left a frame unfinished for %lld ms; starting "
                "afresh\n",
                static_cast<long long>(port_->SendTimeout().count()));
          break;
        }
        if (which != WAIT_OBJECT_0 || !GetOverlappedResult(port_->Handle(), ov, &n, FALSE)) {
          if (!Closing()) {
            g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE,
                  "SocketRpcChannel: read failed: %s\n", ErrorText(GetLastError()).c_str());
          }
          break;
        }
      }
      if (n == 0) {
        // a read that ended with nothing (a port's timeout): the frame's
        // own bound is looked at again
        if (midFrame && Clock::now() >= begun + port_->SendTimeout()) {
          g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                "SocketRpcChannel: the host left a frame unfinished for %lld ms; starting "
                "afresh\n",
                static_cast<long long>(port_->SendTimeout().count()));
          break;
        }
        continue;
      }
      decoder.Feed(buffer.data(), n);
      bool whole = false;
      for (;;) {
        std::optional<wire::Frame> frame = decoder.Next();
        if (size_t skipped = decoder.TakeSkipped(); skipped > 0) {
          std::optional<RepeatedWarning::Summary> summary;
          bool full = skipped_.Hit(summary);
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

  void Handle(wire::Frame frame) {
    if (frame.kind == wire::Kind::Reply) {
      DeliverReply(frame);
    } else {
      LogSummary("replies to unknown requests", strayReplies_.Tick());
      DispatchCommand(std::move(frame));
    }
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
    std::shared_ptr<Port> port = port_;
    uint32_t id = frame.id;
    HostCommand command{std::move(frame.payload), [port, replied, id](bool ok,
                                                                      const std::string &text) {
      if (replied->exchange(true)) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: request %u already answered\n", id);
        return;
      }
      if (text.size() > wire::kMaxPayload ||
          port->Write(wire::EncodeStream({wire::Kind::Reply, ok, true, id, text})) !=
              Port::WriteResult::Sent) {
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
      tell = !closing_;
    }
    if (tell) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "SocketRpcChannel: the host has gone\n");
      if (onLost_) {
        onLost_();
      }
    }
  }

  std::shared_ptr<Port> port_;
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
  RepeatedWarning skipped_;
  RepeatedWarning strayReplies_;
  std::thread reader_; // last: starts once everything above exists
};

// Windows guests have no UNIX packet socket to the host: the host is
// reached on its port (--host-port).
std::unique_ptr<SocketRpcChannel> SocketRpcChannel::Connect(const std::string &path,
                                                            CommandCallback, LostCallback) {
  g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
        "SocketRpcChannel: no socket channel on Windows (%s); the host is on a port\n",
        path.c_str());
  errno = ENOSYS;
  return nullptr;
}

std::unique_ptr<SocketRpcChannel> SocketRpcChannel::OpenPort(const std::string &path,
                                                             CommandCallback onCommand,
                                                             LostCallback onLost) {
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  g_autofree gunichar2 *wide = g_utf8_to_utf16(path.c_str(), -1, nullptr, nullptr, nullptr);
  if (wide == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // exclusive: one reader of the host's frames
  HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(wide), GENERIC_READ | GENERIC_WRITE,
                              0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "SocketRpcChannel: cannot open %s: %s\n",
          path.c_str(), ErrorText(code).c_str());
    errno = ErrnoOf(code);
    return nullptr;
  }
  // A port is a device; a file at that path (a name without \\.\) never
  // becomes one.  Said once until it changes, as for a socket's listener.
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_DISK) {
    bool again;
    {
      std::lock_guard<std::mutex> lock(gRefusedMutex);
      auto it = gRefused.find(path);
      again = it != gRefused.end() && it->second == type;
      gRefused[path] = type;
    }
    g_log(BRENTOOLS_LOG_DOMAIN, again ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: refusing the port %s: it is a file, not a device\n", path.c_str());
    CloseHandle(handle);
    errno = ENODEV;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(gRefusedMutex);
    gRefused.erase(path);
  }
  // A COM port: raw bytes, and a read that waits for the first byte and
  // returns once the line has been quiet for 10 ms (an interval timeout
  // alone).  The "any byte at once" setting (MAXDWORD, MAXDWORD, a total)
  // is not used: under Wine an overlapped read with it never completes.  A
  // virtio-serial port has no such settings: both calls fail there and
  // change nothing.
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(handle, &dcb)) {
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    SetCommState(handle, &dcb);
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = 10;
    SetCommTimeouts(handle, &timeouts);
  }
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) {
    CloseHandle(handle);
    errno = ENOMEM;
    return nullptr;
  }
  return std::unique_ptr<SocketRpcChannel>(new SocketRpcChannel(std::make_unique<Impl>(
      std::make_shared<Port>(handle, wake), std::move(onCommand), std::move(onLost))));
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

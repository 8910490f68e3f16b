// The channel to the host on Windows: a device opened by name (the
// virtio-serial port \\.\Global\org.brennic.tools.0, or a COM port such as
// \\.\COM5), a byte stream carrying each frame behind its prefix
// (rpcStream.h), exactly as the Linux port does: the Windows transport under
// the shared core (rpcPeer.h).  Reads and writes are overlapped, so the
// reader thread and any writer use the one handle at the same time; a
// manual-reset event stands in for shutdown(), which a device handle has no
// equivalent of.
#include "rpcPeer.h"

#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace brentools {

namespace {

using rpc::Clock;
using rpc::Earliest;
using rpc::SendLimit;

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

// The device itself.
class Port : public rpc::Transport {
public:
  Port(HANDLE handle, HANDLE wake) : Transport(true), handle_(handle), wake_(wake) {}
  ~Port() override {
    CloseHandle(handle_);
    CloseHandle(wake_);
  }
  // A frame goes in pieces, one writer at a time, so that frames never
  // interleave.  A frame begun and not finished leaves the stream cut: the
  // channel is given up then, and the peer starts afresh (its reader drops
  // the half frame).  A peer that takes no frame within the send timeout is
  // given up too; the deadline and the caller's limit only cut a write short
  // that has not begun.
  WriteResult Write(const std::string &frame, const SendLimit &limit = {}) const override {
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

  void Shutdown() const override {
    shut_ = true;
    SetEvent(wake_); // manual reset: every wait on it wakes from now on
  }

  ReadResult Read(std::string &buffer, std::optional<Clock::time_point> until,
                  const std::function<bool()> &closing) override;

  void SayWriteFailed(int) const override {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "SocketRpcChannel: send failed\n");
  }

private:
  Overlapped reading_; // the reader thread's
  HANDLE handle_;
  HANDLE wake_;
  mutable std::atomic<bool> shut_{false};
};

// A read fails when the device went, or its other end did.
rpc::Transport::ReadResult Port::Read(std::string &buffer, std::optional<Clock::time_point> until,
                                      const std::function<bool()> &closing) {
  if (shut_ || !reading_.Valid()) {
    return {ReadResult::Kind::End};
  }
  DWORD n = 0;
  OVERLAPPED *ov = reading_.Get();
  bool ok = ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &n, ov);
  if (ok) {
    GetOverlappedResult(handle_, ov, &n, FALSE);
  } else if (GetLastError() != ERROR_IO_PENDING) {
    if (!closing()) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "SocketRpcChannel: read failed: %s\n",
            ErrorText(GetLastError()).c_str());
    }
    return {ReadResult::Kind::End};
  } else {
    DWORD waitMs = until ? MsUntil(*until) : INFINITE;
    HANDLE events[2] = {reading_.Event(), wake_};
    DWORD which = WaitForMultipleObjects(2, events, FALSE, waitMs);
    if (which == WAIT_OBJECT_0 + 1) {
      reading_.Cancel(handle_);
      return {ReadResult::Kind::End}; // closing, or a writer gave the host up
    }
    if (which == WAIT_TIMEOUT) {
      reading_.Cancel(handle_);
      return {ReadResult::Kind::TimedOut};
    }
    if (which != WAIT_OBJECT_0 || !GetOverlappedResult(handle_, ov, &n, FALSE)) {
      if (!closing()) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "SocketRpcChannel: read failed: %s\n",
              ErrorText(GetLastError()).c_str());
      }
      return {ReadResult::Kind::End};
    }
  }
  // 0: a read that ended with nothing (a port's timeout)
  return {ReadResult::Kind::Bytes, n};
}

} // namespace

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
    bool again = rpc::RefusedBefore(path, type);
    g_log(BRENTOOLS_LOG_DOMAIN, again ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: refusing the port %s: it is a file, not a device\n", path.c_str());
    CloseHandle(handle);
    errno = ENODEV;
    return nullptr;
  }
  rpc::RefusalOver(path);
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

} // namespace brentools

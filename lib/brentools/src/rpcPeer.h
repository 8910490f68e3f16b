// The host channel's request/reply core, the same on every platform: the
// pending requests and their replies, the deadlines, the frames around the
// stream decoder.  Only the bytes' way (RpcTransport) is the platform's own:
// socketRpcChannel.cpp on Linux, win32/portRpcChannel.cpp on Windows.
#pragma once

#include <brentools/rpcChannel.h>
#include <brentools/rpcStream.h>
#include <brentools/rpcWire.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace brentools {

namespace rpc {

using Clock = std::chrono::steady_clock;
using SendLimit = SocketRpcChannel::SendLimit;

// a test seam: a positive number of milliseconds from the environment
std::optional<std::chrono::milliseconds> TestMs(const char *name);

// What a refused listener or port was, per path (key: whatever tells it,
// the user it runs as, its kind): callers retry every few seconds, so it is
// warned about once, and then at debug level until it changes.  True when
// the same refusal was made before.
bool RefusedBefore(const std::string &path, uint64_t key);
// a channel was made at path: a refusal there is news again
void RefusalOver(const std::string &path);

// the earlier of the channel's deadline and a send's own limit
std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> deadline,
                                          const SendLimit &limit);

// The socket or the port itself.  Shared with the reply functions of host
// commands, which may run after the channel is gone: what it holds stays
// open (shut down) until the last of them lets go, so it is never reused
// under them.
class Transport {
public:
  enum class WriteResult { Sent, Failed, PastDeadline };
  struct ReadResult {
    enum class Kind {
      Bytes,    // n of them (0: nothing came this time; packets: the packet's real length)
      End,      // no more: hung up, shut down, or failed (said by the transport)
      TimedOut, // nothing came by the time asked for
    };
    Kind kind;
    size_t n = 0;
  };

  // stream: frames behind their prefix (rpcStream.h); else one per packet
  explicit Transport(bool stream);
  virtual ~Transport() = default;
  Transport(const Transport &) = delete;
  Transport &operator=(const Transport &) = delete;

  bool Stream() const { return stream_; }
  std::string EncodeFrame(const wire::Frame &frame) const {
    return stream_ ? wire::EncodeStream(frame) : wire::Encode(frame);
  }

  // Never blocks for good: a peer that takes no frame within the send
  // timeout is given up (shut down, which the reader sees as its end); the
  // deadline and the caller's limit only cut this write short.  The limit
  // may move while the write waits, so a write under one looks at it again
  // every slice.  Sets errno when it fails.
  virtual WriteResult Write(const std::string &frame, const SendLimit &limit = {}) const = 0;
  // Wakes every read and write, and fails them from now on.
  virtual void Shutdown() const = 0;
  // The reader thread's: what has come, into buffer, waiting until `until`
  // (nullopt: as long as it takes).  closing tells a failure on purpose,
  // which is not said.
  virtual ReadResult Read(std::string &buffer, std::optional<Clock::time_point> until,
                          const std::function<bool()> &closing) = 0;
  // the line for a request whose frame could not be written (err: errno)
  virtual void SayWriteFailed(int err) const = 0;

  std::chrono::milliseconds SendTimeout() const {
    return std::chrono::milliseconds(sendTimeoutMs_.load());
  }
  void SetSendTimeout(std::chrono::milliseconds timeout) { sendTimeoutMs_ = timeout.count(); }
  std::optional<Clock::time_point> Deadline() const;
  void SetDeadline(std::optional<Clock::time_point> deadline) {
    deadline_ = deadline ? deadline->time_since_epoch().count() : kNoDeadline;
  }

protected:
  // said once, then shut down: the reader sees the host as lost
  void GiveUp(std::chrono::milliseconds timeout) const;

  // A stream's one writer at a time, so that frames never interleave: taken
  // with a bound, given back when the write ends (a mutex and a condition
  // rather than a timed mutex, whose timed lock the thread sanitizer does
  // not follow).
  class WriteTurn {
  public:
    explicit WriteTurn(const Transport *transport) : transport_(transport) {}
    ~WriteTurn();
    WriteTurn(const WriteTurn &) = delete;
    WriteTurn &operator=(const WriteTurn &) = delete;
    bool Owned() const { return owned_; }
    // waits until the turn is free (then takes it) or until then
    void TryTake(Clock::time_point until);

  private:
    const Transport *transport_;
    bool owned_ = false;
  };

  // how often a write under a limit looks at it again
  static constexpr std::chrono::milliseconds kLimitSlice{20};

private:
  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
  const bool stream_;
  mutable std::mutex turnMutex_;
  mutable std::condition_variable turnFree_;
  mutable bool turnTaken_ = false; // under turnMutex_
  // read by every writer, the reply functions of host commands included
  std::atomic<std::chrono::milliseconds::rep> sendTimeoutMs_;
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  mutable std::atomic<bool> gaveUp_{false};
};

} // namespace rpc

// The channel over a transport: a reader thread matches replies to requests
// and hands host commands on.
class SocketRpcChannel::Impl {
public:
  Impl(std::shared_ptr<rpc::Transport> transport, CommandCallback onCommand,
       LostCallback onLost);
  ~Impl();
  Impl(const Impl &) = delete;
  Impl &operator=(const Impl &) = delete;

  RpcResult Send(const std::string &message, const SendLimit &limit);
  void SetReplyTimeout(std::chrono::milliseconds timeout);
  void SetSendTimeout(std::chrono::milliseconds timeout);
  void SetDeadline(std::optional<rpc::Clock::time_point> deadline);
  void Interrupt();
  bool IsConnected();

private:
  struct Waiter {
    std::condition_variable wake;
    bool done = false;
    RpcResult result;
  };

  void WakeWaiters();
  void ReadLoop();
  void ReadStreamLoop();
  void ReadPacketLoop();
  void Handle(wire::Frame frame);
  bool Closing();
  void DeliverReply(const wire::Frame &frame);
  void DispatchCommand(wire::Frame frame);
  void Lose();

  std::shared_ptr<rpc::Transport> transport_;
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

} // namespace brentools

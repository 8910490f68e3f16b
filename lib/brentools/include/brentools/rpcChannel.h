/* The guest-to-host RPC channel.  RpcChannel is an interface: the socket
 * channel talks to the host; the memory channel records what is sent and
 * answers as a test scripts it. */
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin.h"

/* What one exchange yields: ok is the host's success flag; reply is empty
 * (std::nullopt) when no reply text came back. */
struct RpcResult {
  bool ok = false;
  std::optional<std::string> reply;
};

struct RpcChannel {
  virtual ~RpcChannel() = default;
  /* Sends one message and waits for its reply.  Safe to call from any
   * thread, also while another call waits. */
  virtual RpcResult Send(const std::string &message) = 0;
};

namespace brentools {

/* A message the host sends to the guest, answered through reply(ok, text).
 * reply may be called once, from any thread. */
struct HostCommand {
  std::string text;
  std::function<void(bool ok, const std::string &text)> reply;
};

/* The channel to the host over a UNIX SOCK_SEQPACKET socket, or over a
 * virtio-serial port (a byte stream, each frame behind its prefix:
 * rpcStream.h).  A dedicated reader thread matches replies to requests by id
 * and hands host commands to the command callback (on the reader thread); so
 * a caller waiting for a reply never blocks the main loop's own traffic. */
class SocketRpcChannel : public RpcChannel {
public:
  using CommandCallback = std::function<void(HostCommand command)>;
  using LostCallback = std::function<void()>;

  /* Connects to path; nullptr (with errno set) when nobody listens there,
   * or EPERM when the listener runs as neither root nor our own user. */
  static std::unique_ptr<SocketRpcChannel> Connect(const std::string &path,
                                                   CommandCallback onCommand,
                                                   LostCallback onLost);
  /* Opens the port at path (a character device owned by root or our own
   * user); nullptr with errno set when it cannot be opened, ENOTCONN while
   * no host is connected to its other end, ENODEV or EPERM (said once) when
   * something else is there.  The channel is lost when the host goes (the
   * port reads its end), and when a frame begun stays unfinished for the
   * send timeout: its half is dropped, and the next channel starts afresh. */
  static std::unique_ptr<SocketRpcChannel> OpenPort(const std::string &path,
                                                    CommandCallback onCommand,
                                                    LostCallback onLost);
  ~SocketRpcChannel() override;

  /* Fails when no reply came within the reply timeout. */
  RpcResult Send(const std::string &message) override;
  /* What one send ends by besides the channel's own timeouts and deadline
   * (nullopt: nothing more).  It is asked again whenever Interrupt() wakes
   * the send, so its caller may bring it forward while the send waits (a
   * stop cuts what the main loop waits for).  Called under the channel's
   * lock: it must only read. */
  using SendLimit = std::function<std::optional<std::chrono::steady_clock::time_point>()>;
  RpcResult Send(const std::string &message, const SendLimit &limit);
  /* Every send waiting now, for its write or its reply, asks its limit
   * again. */
  void Interrupt();
  /* FALSE once the peer has gone; every waiting and later Send then fails. */
  bool IsConnected() const;

  static constexpr std::chrono::milliseconds kDefaultReplyTimeout{30000};
  void SetReplyTimeout(std::chrono::milliseconds timeout);
  /* A host that takes no frame (a request or a reply) within the send
   * timeout is treated as lost, as if it had hung up: every waiter fails and
   * the lost callback runs.  BRENTOOLS_TEST_SEND_TIMEOUT_MS (tests only)
   * changes the default. */
  static constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};
  void SetSendTimeout(std::chrono::milliseconds timeout);
  /* Every send from now on, the frame's write and the wait for its reply,
   * ends by the deadline (a stop that must not wait for a silent host);
   * past it a send fails at once.  nullopt lifts it. */
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  class Impl;

private:
  explicit SocketRpcChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/* Keeps a warning that a peer can repeat at will (a flood of junk frames)
 * to a line now and then: the first occurrence is logged in full, the ones
 * after it are counted and summed up at most once per interval.  Not thread
 * safe: one owner (a reader thread, the main loop) uses it. */
/* The host's answer to BRENCHECK_VERSION_COMMAND, "VERSION TYPE" (two
 * decimal numbers and one blank); false, logged, when the host did not
 * answer or said anything else.  The outputs are set only on success. */
bool ReadHostVersion(const RpcResult &result, uint32_t *version, int *hostType);

class RepeatedWarning {
public:
  using Clock = std::chrono::steady_clock;
  /* 10 s; BRENTOOLS_TEST_WARN_INTERVAL_MS (tests only) changes it */
  static std::chrono::milliseconds DefaultInterval();
  explicit RepeatedWarning(std::chrono::milliseconds interval = DefaultInterval())
      : interval_(interval) {}

  struct Summary {
    unsigned count;           /* occurrences (or their amounts) not logged in full */
    Clock::duration span;     /* over this time */
  };
  /* One occurrence: true when it is to be logged in full; summary, when set,
   * is due first. */
  bool Hit(std::optional<Summary> &summary, Clock::time_point now = Clock::now()) {
    return Hit(1, summary, now);
  }
  /* The same for an occurrence that stands for `amount` (bytes of junk, say):
   * the summary sums the amounts after the one logged in full (at most
   * UINT_MAX within an interval). */
  bool Hit(unsigned amount, std::optional<Summary> &summary, Clock::time_point now = Clock::now());
  /* Something else happened: the summary that is due, once a quiet
   * interval has passed (the next occurrence is then logged in full). */
  std::optional<Summary> Tick(Clock::time_point now = Clock::now());
  /* The end: whatever was counted and not yet said. */
  std::optional<Summary> Flush(Clock::time_point now = Clock::now());

private:
  std::chrono::milliseconds interval_;
  bool open_ = false;
  Clock::time_point start_{};
  unsigned count_ = 0;
};

/* An in-memory channel for tests.  Every message is recorded byte-exact (a
 * NUL that travels is kept); the responder scripts the answer, by default an
 * empty success reply. */
class MemoryRpcChannel : public RpcChannel {
public:
  using Responder = std::function<RpcResult(const std::string &message)>;

  MemoryRpcChannel();
  RpcResult Send(const std::string &message) override;

  void SetResponder(Responder responder);
  /* A copy of what was sent so far, in order. */
  std::vector<std::string> Messages() const;
  void ClearMessages();

private:
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<std::string> messages_;
};

} // namespace brentools

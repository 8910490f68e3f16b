/* The guest-to-host RPC channel.  RpcChannel is an interface: the socket
 * channel talks to the host; the memory channel records what is sent and
 * answers as a test scripts it. */
#pragma once

#include <chrono>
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

/* The channel to the host over a UNIX SOCK_SEQPACKET socket.  A dedicated
 * reader thread matches replies to requests by id and hands host commands to
 * the command callback (on the reader thread); so a caller waiting for a
 * reply never blocks the main loop's own traffic. */
class SocketRpcChannel : public RpcChannel {
public:
  using CommandCallback = std::function<void(HostCommand command)>;
  using LostCallback = std::function<void()>;

  /* Connects to path; nullptr (with errno set) when nobody listens there,
   * or EPERM when the listener runs as neither root nor our own user. */
  static std::unique_ptr<SocketRpcChannel> Connect(const std::string &path,
                                                   CommandCallback onCommand,
                                                   LostCallback onLost);
  ~SocketRpcChannel() override;

  /* Fails when no reply came within the reply timeout. */
  RpcResult Send(const std::string &message) override;
  /* FALSE once the peer has gone; every waiting and later Send then fails. */
  bool IsConnected() const;

  static constexpr std::chrono::milliseconds kDefaultReplyTimeout{30000};
  void SetReplyTimeout(std::chrono::milliseconds timeout);

  class Impl;

private:
  explicit SocketRpcChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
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

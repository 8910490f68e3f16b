// The link to the host: one RpcChannel that stays the same object for the
// whole run (it is HostAppContext.rpcChannel and the library's default
// channel), in front of a socket connection that comes and goes.  While no
// host is there, a send fails at once.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <brentools/rpcChannel.h>

namespace brensvc {

class HostLinkChannel : public RpcChannel {
public:
  RpcResult Send(const std::string &message) override;
  void Attach(std::shared_ptr<brentools::SocketRpcChannel> channel);
  // the connection, released here or by the last send still using it
  void Detach();
  bool Connected() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<brentools::SocketRpcChannel> current_;
};

class HostLink {
public:
  struct Callbacks {
    // the channel is up and the host was asked who it is; first is true for
    // the first connection of the run
    std::function<void(bool first, bool answered)> up;
    std::function<void()> down;
    // a host command, on the main context
    std::function<void(brentools::HostCommand command)> command;
  };

  HostLink(std::string socketPath, GMainContext *mainContext, Callbacks callbacks);
  ~HostLink(); // Stop()
  HostLink(const HostLink &) = delete;
  HostLink &operator=(const HostLink &) = delete;

  RpcChannel *Channel() { return &channel_; }
  bool Connected() const { return channel_.Connected(); }
  // starts connecting; retries with backoff while nobody listens
  void Start();
  // no more reconnects; the connection is dropped and queued commands are
  // refused
  void Stop();

  static constexpr guint kRetryFirstMs = 50;
  static constexpr guint kRetryMaxMs = 2000;

  struct Inbox;

private:
  static gboolean RetryCb(gpointer self);
  static gboolean DrainInboxCb(gpointer self);
  void TryConnect();
  void ScheduleRetry();
  void OnLost(unsigned generation);
  void DrainInbox();

  std::string path_;
  GMainContext *mainContext_;
  Callbacks callbacks_;
  HostLinkChannel channel_;
  std::shared_ptr<Inbox> inbox_;
  GSource *inboxSource_ = nullptr;
  GSource *retrySource_ = nullptr;
  guint retryMs_ = kRetryFirstMs;
  unsigned generation_ = 0;
  bool everUp_ = false;
  bool stopped_ = false;
  bool loggedWaiting_ = false;
};

} // namespace brensvc

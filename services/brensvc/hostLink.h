// The link to the host: one RpcChannel that stays the same object for the
// whole run (it is HostAppContext.rpcChannel and the library's default
// channel), in front of a connection that comes and goes: the host's
// socket, or a virtio-serial port whose host end connects and goes.  While
// no host is there, a send fails at once.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <brentools/rpcChannel.h>

namespace brensvc {

class HostLinkChannel : public RpcChannel {
public:
  using Clock = std::chrono::steady_clock;

  explicit HostLinkChannel(std::thread::id mainThread) : mainThread_(mainThread) {}
  RpcResult Send(const std::string &message) override;
  void Attach(std::shared_ptr<brentools::SocketRpcChannel> channel);
  // the connection, released here or by the last send still using it
  void Detach();
  bool Connected() const;
  // the connection now (null without one), for the link's own asks
  std::shared_ptr<brentools::SocketRpcChannel> Current() const;
  // every send from now on ends by then, on this connection and later ones
  void SetDeadline(Clock::time_point deadline);
  // The host's answer to who it is, on this connection.  It stands for the
  // connection: asked again (a plug-in's load), the channel answers from
  // here, so a host that has gone quiet since cannot make a plug-in decline
  // what the host already said.
  void SetIdentity(const brentools::SocketRpcChannel *channel, std::string reply);
  // Sends of the main loop end by then too (nullopt lifts it): at start,
  // what is left of --host-wait.
  void BoundMainSends(std::optional<Clock::time_point> until);
  // The stop has been heard (from any thread): what the main loop and the
  // link's own asks wait for ends now, and their next sends fail at once,
  // until the stop's own deadline takes over (SetDeadline).
  void CutForStop();
  bool StopHeard() const { return cutAt_.load() != kNone; }
  // the limit of the link's own asks: cut at the stop
  brentools::SocketRpcChannel::SendLimit OwnLimit() const;
  // true while the main thread waits for the host
  bool MainWaiting() const { return mainWaits_.load() > 0; }

private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  static std::optional<Clock::time_point> At(const std::atomic<Clock::rep> &ticks);

  std::thread::id mainThread_;
  mutable std::mutex mutex_;
  std::shared_ptr<brentools::SocketRpcChannel> current_;
  std::optional<std::string> identity_; // of current_
  std::optional<Clock::time_point> deadline_;
  // read by the sends' limits, under a connection's lock: atomics only
  std::atomic<Clock::rep> mainBound_{kNone};
  std::atomic<Clock::rep> cutAt_{kNone};
  std::atomic<bool> stopDeadline_{false};
  std::atomic<int> mainWaits_{0};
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

  // what path is: the host's socket, or a virtio-serial port
  enum class Transport { Socket, Port };
  HostLink(std::string path, GMainContext *mainContext, Callbacks callbacks,
           Transport transport = Transport::Socket);
  ~HostLink(); // Stop()
  HostLink(const HostLink &) = delete;
  HostLink &operator=(const HostLink &) = delete;

  RpcChannel *Channel() { return &channel_; }
  bool Connected() const { return channel_.Connected(); }
  // for the connections made from now on (tests shorten it)
  void SetReplyTimeout(std::chrono::milliseconds timeout) { replyTimeout_ = timeout; }
  // starts connecting; retries with backoff while nobody listens
  void Start();
  // See HostLinkChannel::BoundMainSends.
  void BoundMainSends(std::optional<std::chrono::steady_clock::time_point> until) {
    channel_.BoundMainSends(until);
  }
  // A stop signal was heard, on any thread: the main loop's wait for the
  // host, if any, ends now (HostLinkChannel::CutForStop).
  void CutForStop() { channel_.CutForStop(); }
  // true while the main loop waits for the host (a bounded wait, no hang)
  bool WaitingOnHost() const { return channel_.MainWaiting(); }
  // The stop has begun: what is still sent to the host (the capabilities
  // switched off, what plug-ins send at tcs_shutdown, replies) shares one
  // overall deadline, so a silent host cannot hold the stop up.
  void BeginStop();
  // no more reconnects; the connection is dropped and queued commands are
  // refused
  void Stop();

  static constexpr guint kRetryFirstMs = 50;
  static constexpr guint kRetryMaxMs = 2000;
  // a connected host that has not said who it is is asked again, at most
  // this far apart (after the reply timeout of the ask before)
  static constexpr guint kAskMaxMs = 30000;
  // the stop's deadline for host traffic (BRENSVC_TEST_STOP_DEADLINE_MS,
  // tests only, changes it)
  static constexpr guint kStopDeadlineMs = 5000;
  // Host commands waiting for the main loop at most; beyond, they are
  // refused at once ("Service is busy"), so a flood cannot grow memory.
  static constexpr size_t kMaxQueuedCommands = 256;
  // inbox items handled per main-loop turn: signals, timers and reloads
  // run between batches
  static constexpr size_t kBatch = 16;

  struct Inbox;

private:
  static gboolean RetryCb(gpointer self);
  static gboolean AskCb(gpointer self);
  static gboolean DrainInboxCb(gpointer self);
  void TryConnect();
  void ScheduleRetry();
  // asks on a thread of its own: the main loop never waits for the answer
  void AskWhoItIs();
  void OnAnswer(unsigned ask, const RpcResult &result);
  void CancelAsk();
  void JoinAsker();
  void OnLost(unsigned generation);
  void DrainInbox();

  std::string path_;
  Transport transport_;
  GMainContext *mainContext_;
  Callbacks callbacks_;
  HostLinkChannel channel_;
  std::shared_ptr<Inbox> inbox_;
  std::thread asker_;          // the ask in flight, if any
  unsigned askGeneration_ = 0; // of the latest ask
  unsigned askConnection_ = 0; // the connection it asked on
  GSource *inboxSource_ = nullptr;
  GSource *retrySource_ = nullptr;
  GSource *askSource_ = nullptr;
  guint askMs_ = kRetryFirstMs;
  std::chrono::milliseconds replyTimeout_{0}; // 0: the channel's own
  guint retryMs_ = kRetryFirstMs;
  unsigned generation_ = 0;
  bool everUp_ = false;
  bool stopped_ = false;
  bool loggedWaiting_ = false;
};

} // namespace brensvc

// The host link: connection, reconnection and the hand-over of host traffic
// from the channel's reader thread to the main loop.
#include "hostLink.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <brentools/brentools.h>

#include "commands.h"
#include "logging.h"

namespace brensvc {

RpcResult HostLinkChannel::Send(const std::string &message) {
  std::shared_ptr<brentools::SocketRpcChannel> channel;
  std::optional<std::string> identity;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channel = current_;
    if (message == BRENCHECK_VERSION_COMMAND) {
      identity = identity_;
    }
  }
  if (channel && identity) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
          "host link: the host said who it is on this connection: %s\n", identity->c_str());
    return RpcResult{true, std::move(identity)};
  }
  if (!channel) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "host link: no host; message not sent\n");
    return RpcResult{};
  }
  if (std::this_thread::get_id() != mainThread_) {
    return channel->Send(message);
  }
  // the main loop's sends: bounded at start, cut at the stop
  mainWaits_++;
  RpcResult result = channel->Send(message, [this]() -> std::optional<Clock::time_point> {
    if (stopDeadline_.load()) {
      return std::nullopt; // the stop's own deadline holds
    }
    std::optional<Clock::time_point> bound = At(mainBound_);
    std::optional<Clock::time_point> cut = At(cutAt_);
    if (cut && (!bound || *cut < *bound)) {
      return cut;
    }
    return bound;
  });
  mainWaits_--;
  return result;
}

std::optional<HostLinkChannel::Clock::time_point>
HostLinkChannel::At(const std::atomic<Clock::rep> &ticks) {
  Clock::rep value = ticks.load();
  if (value == kNone) {
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(value));
}

brentools::SocketRpcChannel::SendLimit HostLinkChannel::OwnLimit() const {
  return [this] { return At(cutAt_); };
}

void HostLinkChannel::BoundMainSends(std::optional<Clock::time_point> until) {
  mainBound_ = until ? until->time_since_epoch().count() : kNone;
}

void HostLinkChannel::CutForStop() {
  Clock::rep expected = kNone;
  if (!cutAt_.compare_exchange_strong(expected, Clock::now().time_since_epoch().count())) {
    return; // cut already
  }
  std::shared_ptr<brentools::SocketRpcChannel> channel = Current();
  if (channel) {
    channel->Interrupt();
  }
}

void HostLinkChannel::Attach(std::shared_ptr<brentools::SocketRpcChannel> channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(channel);
  identity_.reset();
  if (current_ && deadline_) {
    current_->SetDeadline(deadline_);
  }
}

void HostLinkChannel::SetDeadline(Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  deadline_ = deadline;
  stopDeadline_ = true;
  if (current_) {
    current_->SetDeadline(deadline_);
  }
}

void HostLinkChannel::SetIdentity(const brentools::SocketRpcChannel *channel, std::string reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_.get() == channel) {
    identity_ = std::move(reply);
  }
}

void HostLinkChannel::Detach() {
  std::shared_ptr<brentools::SocketRpcChannel> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(current_);
    identity_.reset();
  }
  // released here, outside the lock: it joins its reader thread
}

bool HostLinkChannel::Connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ && current_->IsConnected();
}

std::shared_ptr<brentools::SocketRpcChannel> HostLinkChannel::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

// What other threads hand to the main loop: host commands and the news
// that a connection was lost (from a channel's reader thread), and the
// host's answer to who it is (from the asker).
struct HostLink::Inbox {
  struct Item {
    enum class Kind { Command, Lost, Answer } kind = Kind::Command;
    unsigned generation = 0; // of the connection (Lost), of the ask (Answer)
    brentools::HostCommand command;
    RpcResult answer;
    bool IsCommand() const { return kind == Kind::Command; }
  };
  std::mutex mutex;
  std::deque<Item> items;
  GSource *source = nullptr; // set while the link runs
  size_t commands = 0;       // the commands among items
  unsigned refused = 0;      // commands refused since the queue was last empty

  void Push(Item item) {
    std::unique_lock<std::mutex> lock(mutex);
    if (source == nullptr) {
      lock.unlock();
      if (item.IsCommand() && item.command.reply) {
        item.command.reply(false, BRENSVC_REPLY_STOPPING);
      }
      return;
    }
    // news always gets in; commands only while there is room
    if (item.IsCommand() && commands >= kMaxQueuedCommands) {
      bool first = refused++ == 0;
      lock.unlock();
      if (first) {
        g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "host link: %zu host commands are waiting; refusing more with \"%s\"\n",
              kMaxQueuedCommands, BRENSVC_REPLY_BUSY);
      }
      if (item.command.reply) {
        item.command.reply(false, BRENSVC_REPLY_BUSY);
      }
      return;
    }
    if (item.IsCommand()) {
      commands++;
    }
    items.push_back(std::move(item));
    g_source_set_ready_time(source, 0); // wakes the main context
  }

  // the next item, if any; says once how many were refused when the
  // queue has run empty after a burst
  std::optional<Item> Pop() {
    unsigned saidRefused = 0;
    std::optional<Item> item;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!items.empty()) {
        item = std::move(items.front());
        items.pop_front();
        if (item->IsCommand()) {
          commands--;
        }
      } else {
        saidRefused = refused;
        refused = 0;
      }
    }
    if (saidRefused > 0) {
      g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE,
            "host link: %u host commands were refused while busy\n", saidRefused);
    }
    return item;
  }
};

namespace {

gboolean InboxDispatch(GSource *source, GSourceFunc callback, gpointer data) {
  g_source_set_ready_time(source, -1);
  return callback(data);
}

GSourceFuncs gInboxFuncs = {nullptr, nullptr, InboxDispatch, nullptr, nullptr, nullptr};

} // namespace

HostLink::HostLink(std::string path, GMainContext *mainContext, Callbacks callbacks,
                   Transport transport)
    : path_(std::move(path)), transport_(transport), mainContext_(mainContext),
      callbacks_(std::move(callbacks)),
      channel_(std::this_thread::get_id()), inbox_(std::make_shared<Inbox>()) {}

HostLink::~HostLink() {
  Stop();
}

void HostLink::Start() {
  stopped_ = false;
  if (inboxSource_ == nullptr) {
    inboxSource_ = g_source_new(&gInboxFuncs, sizeof(GSource));
    g_source_set_name(inboxSource_, "brensvc host inbox");
    g_source_set_callback(inboxSource_, DrainInboxCb, this, nullptr);
    g_source_set_ready_time(inboxSource_, -1);
    g_source_attach(inboxSource_, mainContext_);
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->source = inboxSource_;
  }
  TryConnect();
}

void HostLink::BeginStop() {
  guint ms = kStopDeadlineMs;
  // test seam: a stop deadline short enough for a test to wait out
  if (const char *text = getenv("BRENSVC_TEST_STOP_DEADLINE_MS")) {
    guint64 value = g_ascii_strtoull(text, nullptr, 10);
    if (value > 0 && value <= G_MAXUINT) {
      ms = static_cast<guint>(value);
    }
  }
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "host link: the stop sends for %u ms at most\n",
        ms);
  channel_.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

void HostLink::Stop() {
  stopped_ = true;
  CancelAsk();
  // an ask in flight ends now; its answer is no longer wanted
  channel_.CutForStop();
  JoinAsker();
  if (retrySource_ != nullptr) {
    g_source_destroy(retrySource_);
    g_clear_pointer(&retrySource_, g_source_unref);
  }
  channel_.Detach();
  std::deque<Inbox::Item> left;
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->source = nullptr;
    left.swap(inbox_->items);
    inbox_->commands = 0;
  }
  for (auto &item : left) {
    if (item.IsCommand() && item.command.reply) {
      item.command.reply(false, BRENSVC_REPLY_STOPPING);
    }
  }
  if (inboxSource_ != nullptr) {
    g_source_destroy(inboxSource_);
    g_clear_pointer(&inboxSource_, g_source_unref);
  }
}

gboolean HostLink::DrainInboxCb(gpointer data) {
  static_cast<HostLink *>(data)->DrainInbox();
  return G_SOURCE_CONTINUE;
}

// One batch per main-loop turn: a flood of commands must not keep the
// loop from its signals, timers and reloads.
void HostLink::DrainInbox() {
  for (size_t handled = 0;; handled++) {
    if (handled == kBatch) {
      std::lock_guard<std::mutex> lock(inbox_->mutex);
      if (!inbox_->items.empty() && inbox_->source != nullptr) {
        g_source_set_ready_time(inbox_->source, 0); // the rest on the next turn
      }
      return;
    }
    std::optional<Inbox::Item> next = inbox_->Pop();
    if (!next) {
      return;
    }
    Inbox::Item &item = *next;
    if (item.kind == Inbox::Item::Kind::Lost) {
      OnLost(item.generation);
    } else if (item.kind == Inbox::Item::Kind::Answer) {
      OnAnswer(item.generation, item.answer);
    } else if (stopped_) {
      item.command.reply(false, BRENSVC_REPLY_STOPPING);
    } else {
      callbacks_.command(std::move(item.command));
    }
  }
}

void HostLink::TryConnect() {
  if (stopped_) {
    return;
  }
  unsigned generation = generation_ + 1;
  std::shared_ptr<Inbox> inbox = inbox_;
  auto onCommand = [inbox](brentools::HostCommand command) {
    inbox->Push(Inbox::Item{Inbox::Item::Kind::Command, 0, std::move(command), {}});
  };
  auto onLost = [inbox, generation] {
    inbox->Push(Inbox::Item{Inbox::Item::Kind::Lost, generation, {}, {}});
  };
  // a port with no host connected is as a socket nobody listens on: the
  // host is waited for the same way
  std::shared_ptr<brentools::SocketRpcChannel> channel =
      transport_ == Transport::Port
          ? brentools::SocketRpcChannel::OpenPort(path_, onCommand, onLost)
          : brentools::SocketRpcChannel::Connect(path_, onCommand, onLost);
  if (!channel) {
    int err = errno;
    // said once per absence; the retries themselves are debug lines
    g_log(BRENSVC_LOG_DOMAIN, loggedWaiting_ ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_MESSAGE,
          "host link: no host at %s (%s); retrying\n", path_.c_str(), g_strerror(err));
    loggedWaiting_ = true;
    ScheduleRetry();
    return;
  }
  generation_ = generation;
  loggedWaiting_ = false;
  retryMs_ = kRetryFirstMs;
  if (replyTimeout_.count() > 0) {
    channel->SetReplyTimeout(replyTimeout_);
  }
  channel_.Attach(std::move(channel));
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "host link: connected to %s\n", path_.c_str());
  askMs_ = kRetryFirstMs;
  AskWhoItIs();
}

// The host is up once it said who it is.  The ask runs on a thread of its
// own, so the main loop turns meanwhile (the host wait's timer, signals, the
// watchdog).  One that did not answer in time is asked again on this
// connection; one that dropped it, on the next: a slow host is still a host,
// and nothing is decided on a silence.
void HostLink::AskWhoItIs() {
  // the ask before, if any, was on a connection that is gone: it has ended
  // or ends at once
  JoinAsker();
  std::shared_ptr<brentools::SocketRpcChannel> channel = channel_.Current();
  if (stopped_ || channel_.StopHeard() || !channel) {
    return;
  }
  std::shared_ptr<Inbox> inbox = inbox_;
  unsigned ask = ++askGeneration_;
  askConnection_ = generation_;
  asker_ = std::thread([inbox, channel, ask, limit = channel_.OwnLimit()] {
    RpcResult result = channel->Send(BRENCHECK_VERSION_COMMAND, limit);
    inbox->Push(Inbox::Item{Inbox::Item::Kind::Answer, ask, {}, std::move(result)});
  });
}

void HostLink::OnAnswer(unsigned ask, const RpcResult &result) {
  if (ask != askGeneration_) {
    return; // an ask before the one in flight: joined already, its answer stale
  }
  JoinAsker();
  if (askConnection_ != generation_ || stopped_) {
    return; // a connection gone meanwhile
  }
  uint32_t version = 0;
  int hostType = 0;
  if (!brentools::ReadHostVersion(result, &version, &hostType)) {
    if (!channel_.Connected() || channel_.StopHeard()) {
      return; // the loss reconnects, and asks again then; a stop asks no more
    }
    g_log(BRENSVC_LOG_DOMAIN, askMs_ == kRetryFirstMs ? G_LOG_LEVEL_MESSAGE : G_LOG_LEVEL_DEBUG,
          "host link: the host did not say who it is; asking again in %u ms\n", askMs_);
    CancelAsk();
    askSource_ = g_timeout_source_new(askMs_);
    g_source_set_callback(askSource_, AskCb, this, nullptr);
    g_source_attach(askSource_, mainContext_);
    askMs_ = std::min(askMs_ * 2, kAskMaxMs);
    return;
  }
  std::shared_ptr<brentools::SocketRpcChannel> channel = channel_.Current();
  channel_.SetIdentity(channel.get(), *result.reply);
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_INFO, "host link: host version %u, type %d\n", version,
        hostType);
  bool first = !everUp_;
  everUp_ = true;
  callbacks_.up(first, true);
}

void HostLink::JoinAsker() {
  if (asker_.joinable()) {
    asker_.join();
  }
}

gboolean HostLink::AskCb(gpointer data) {
  auto *self = static_cast<HostLink *>(data);
  g_clear_pointer(&self->askSource_, g_source_unref);
  self->AskWhoItIs();
  return G_SOURCE_REMOVE;
}

void HostLink::CancelAsk() {
  if (askSource_ != nullptr) {
    g_source_destroy(askSource_);
    g_clear_pointer(&askSource_, g_source_unref);
  }
}

void HostLink::ScheduleRetry() {
  if (retrySource_ != nullptr) {
    g_source_destroy(retrySource_);
    g_source_unref(retrySource_);
  }
  retrySource_ = g_timeout_source_new(retryMs_);
  g_source_set_callback(retrySource_, RetryCb, this, nullptr);
  g_source_attach(retrySource_, mainContext_);
  retryMs_ = std::min(retryMs_ * 2, kRetryMaxMs);
}

gboolean HostLink::RetryCb(gpointer data) {
  auto *self = static_cast<HostLink *>(data);
  g_clear_pointer(&self->retrySource_, g_source_unref);
  self->TryConnect();
  return G_SOURCE_REMOVE;
}

void HostLink::OnLost(unsigned generation) {
  if (generation != generation_ || stopped_) {
    return;
  }
  channel_.Detach();
  CancelAsk();
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "host link: lost the host; reconnecting\n");
  callbacks_.down();
  retryMs_ = kRetryFirstMs;
  ScheduleRetry();
}

} // namespace brensvc

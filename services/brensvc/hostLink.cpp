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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channel = current_;
  }
  if (!channel) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "host link: no host; message not sent\n");
    return RpcResult{};
  }
  return channel->Send(message);
}

void HostLinkChannel::Attach(std::shared_ptr<brentools::SocketRpcChannel> channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(channel);
  if (current_ && deadline_) {
    current_->SetDeadline(deadline_);
  }
}

void HostLinkChannel::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  deadline_ = deadline;
  if (current_) {
    current_->SetDeadline(deadline_);
  }
}

void HostLinkChannel::Detach() {
  std::shared_ptr<brentools::SocketRpcChannel> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(current_);
  }
  // released here, outside the lock: it joins its reader thread
}

bool HostLinkChannel::Connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ && current_->IsConnected();
}

// What the channel's reader thread hands to the main loop: host commands,
// and the news that a connection was lost.
struct HostLink::Inbox {
  struct Item {
    bool lost = false;
    unsigned generation = 0;
    brentools::HostCommand command;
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
      if (!item.lost && item.command.reply) {
        item.command.reply(false, BRENSVC_REPLY_STOPPING);
      }
      return;
    }
    // news of a loss always gets in; commands only while there is room
    if (!item.lost && commands >= kMaxQueuedCommands) {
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
    if (!item.lost) {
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
        if (!item->lost) {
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

HostLink::HostLink(std::string socketPath, GMainContext *mainContext, Callbacks callbacks)
    : path_(std::move(socketPath)), mainContext_(mainContext), callbacks_(std::move(callbacks)),
      inbox_(std::make_shared<Inbox>()) {}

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
    if (!item.lost && item.command.reply) {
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
    if (item.lost) {
      OnLost(item.generation);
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
  std::shared_ptr<brentools::SocketRpcChannel> channel = brentools::SocketRpcChannel::Connect(
      path_,
      [inbox](brentools::HostCommand command) {
        inbox->Push(Inbox::Item{false, 0, std::move(command)});
      },
      [inbox, generation] { inbox->Push(Inbox::Item{true, generation, {}}); });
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

// The host is up once it said who it is.  One that did not answer in time
// is asked again on this connection; one that dropped it, on the next: a
// slow host is still a host, and nothing is decided on a silence.
void HostLink::AskWhoItIs() {
  uint32_t version = 0;
  int hostType = 0;
  if (BrenCheck_GetVersion(&version, &hostType) == FALSE) {
    if (stopped_ || !channel_.Connected()) {
      return; // the loss reconnects, and asks again then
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
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_INFO, "host link: host version %u, type %d\n", version,
        hostType);
  bool first = !everUp_;
  everUp_ = true;
  callbacks_.up(first, true);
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

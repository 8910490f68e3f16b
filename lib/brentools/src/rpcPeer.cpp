// The host channel's request/reply core over a platform's transport
// (rpcPeer.h).
#include "rpcPeer.h"

#include <brentools/brentools.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace brentools {

namespace rpc {

namespace {

// Carries requests to a host and its commands back over one Transport. A sending thread registers
// a waiter under a fresh id, writes its frame and sleeps; one reader thread, started by the
// constructor, matches replies to waiters by id and hands other frames to the command callback
// with a function to answer them. The waiters, the connected and closing flags and the deadline
// generation are shared under mutex_. When reading ends, the remaining waiters are woken to fail
// and later sends are refused. Closing must shut the transport down before joining the reader,
// because that is what ends its read.
std::mutex gRefusedMutex;
// Holds the latest refused key for each path, for the whole process. Touch it only under
// gRefusedMutex.
std::map<std::string, uint64_t> gRefused;

std::chrono::milliseconds DefaultSendTimeout() {
  // The environment is looked up on the first call only, so a later change to the variable has no
  // effect.
  static const std::chrono::milliseconds timeout =
      TestMs("BRENTOOLS_TEST_SEND_TIMEOUT_MS").value_or(SocketRpcChannel::kDefaultSendTimeout);
  return timeout;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// An empty summary logs nothing, so callers can pass on whatever Hit, Tick or Flush gave them.
void LogSummary(const char *what, const std::optional<RepeatedWarning::Summary> &summary) {
  if (summary) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: %u more %s in the last %.1f s\n", summary->count, what,
          Seconds(summary->span));
  }
}

} // namespace

std::optional<std::chrono::milliseconds> TestMs(const char *name) {
  const char *text = getenv(name);
  if (text == nullptr) {
    return std::nullopt;
  }
  // Parsing stops at the first character that is no digit, so "250x" gives 250, while "abc" gives
  // 0 and counts as unset. A number too big for 64 bits comes back as the maximum and fails the
  // range check.
  guint64 ms = g_ascii_strtoull(text, nullptr, 10);
  if (ms == 0 || ms > G_MAXINT) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

// Only the latest key counts: for one path, the keys 7, 7, 9, 7 give false, true, false, false.
bool RefusedBefore(const std::string &path, uint64_t key) {
  std::lock_guard<std::mutex> lock(gRefusedMutex);
  auto it = gRefused.find(path);
  bool again = it != gRefused.end() && it->second == key;
  gRefused[path] = key;
  return again;
}

void RefusalOver(const std::string &path) {
  std::lock_guard<std::mutex> lock(gRefusedMutex);
  // With the entry gone, the next refusal on this path is new again, even with the same key.
  gRefused.erase(path);
}

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> deadline,
                                          const SendLimit &limit) {
  // An empty limit sets no bound. Send calls this with mutex_ held, so a limit must not call back
  // into a channel method that locks it.
  std::optional<Clock::time_point> own = limit ? limit() : std::nullopt;
  if (own && (!deadline || *own < *deadline)) {
    return own;
  }
  return deadline;
}

Transport::Transport(bool stream)
    : stream_(stream), sendTimeoutMs_(DefaultSendTimeout().count()) {}

std::optional<Clock::time_point> Transport::Deadline() const {
  // The deadline is kept as a plain tick count, with kNoDeadline standing for none.
  Clock::rep ticks = deadline_.load();
  if (ticks == kNoDeadline) {
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(ticks));
}

void Transport::GiveUp(std::chrono::milliseconds timeout) const {
  // The exchange lets only the first caller log, but each call still shuts the transport down.
  if (!gaveUp_.exchange(true)) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: the host took no frame within %lld ms; treating it as lost\n",
          static_cast<long long>(timeout.count()));
  }
  Shutdown();
}

Transport::WriteTurn::~WriteTurn() {
  // A turn that was never won must not be released, or it would free the one another writer holds.
  if (owned_) {
    std::lock_guard<std::mutex> lock(transport_->turnMutex_);
    transport_->turnTaken_ = false;
    transport_->turnFree_.notify_one();
  }
}

void Transport::WriteTurn::TryTake(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(transport_->turnMutex_);
  // The condition is checked before the clock, so a free turn is taken even when the time given
  // has already passed.
  if (transport_->turnFree_.wait_until(lock, until, [this] { return !transport_->turnTaken_; })) {
    transport_->turnTaken_ = true;
    owned_ = true;
  }
}

} // namespace rpc

using rpc::Clock;
using rpc::Earliest;
using rpc::LogSummary;
using rpc::Transport;

SocketRpcChannel::Impl::Impl(std::shared_ptr<Transport> transport, CommandCallback onCommand,
                             LostCallback onLost)
    : transport_(std::move(transport)), onCommand_(std::move(onCommand)),
      onLost_(std::move(onLost)) {
  // Started in the body, when all members are constructed, because ReadLoop uses them at once.
  reader_ = std::thread([this] { ReadLoop(); });
}

SocketRpcChannel::Impl::~Impl() {
  {
    // Set before the shutdown, so that Lose finds the flag and does not report a loss.
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  // wakes the reader, which then fails every waiter
  transport_->Shutdown();
  // A thread cannot join itself, so the channel must not be destroyed from a callback running on
  // the reader thread.
  reader_.join();
}

RpcResult SocketRpcChannel::Impl::Send(const std::string &message, const SendLimit &limit) {
  if (message.size() > wire::kMaxPayload) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "SocketRpcChannel: message of %zu bytes is too long to send\n", message.size());
    return RpcResult{};
  }
  // Lives on this stack while waiters_ points to it, so the ways out after registration erase the
  // entry under mutex_ before returning.
  Waiter waiter;
  uint32_t id;
  Clock::time_point replyUntil;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) {
      return RpcResult{};
    }
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> deadline = Earliest(transport_->Deadline(), limit);
    if (deadline && *deadline <= now) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
            "SocketRpcChannel: past the deadline; message not sent\n");
      return RpcResult{};
    }
    // Counted from before the write: with a timeout of 5000 ms and a write that takes 2000 ms,
    // 3000 ms remain for the reply.
    replyUntil = now + replyTimeout_;
    // Skips zero and ids still in use, which matters once the counter wraps. With nextId_ at 0 and
    // request 1 still waiting, the new id is 2.
    do {
      id = nextId_++;
    } while (id == 0 || waiters_.count(id) != 0);
    // Registered before the write, since the reply can arrive before Write returns. The lock is
    // dropped before writing so the reader can deliver meanwhile.
    waiters_[id] = &waiter;
  }
  Transport::WriteResult written = transport_->Write(
      transport_->EncodeFrame({wire::Kind::Request, false, false, id, message}), limit);
  if (written != Transport::WriteResult::Sent) {
    // Saved first, because locking and erasing may change errno.
    int err = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(id);
    if (written == Transport::WriteResult::PastDeadline) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: the host took no frame by the deadline; message not sent\n");
    } else {
      transport_->SayWriteFailed(err);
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
    // Taken under the same lock as the deadline below, so a change made after this point shows as
    // a different number and is not missed.
    unsigned generation = deadlineGeneration_;
    Clock::time_point until = replyUntil;
    std::optional<Clock::time_point> deadline = Earliest(transport_->Deadline(), limit);
    // Remembers which bound is the nearer one, for the log line after a timeout. A reply bound 10
    // s away and a deadline 4 s away wait 4 s and blame the deadline.
    deadlineFirst = deadline && *deadline < until;
    if (deadlineFirst) {
      until = *deadline;
    }
    if (waiter.wake.wait_until(lock, until, [&] {
          return waiter.done || !connected_ || generation != deadlineGeneration_;
        })) {
      // A new generation alone means the bounds must be worked out again. A reply or a lost
      // connection that came with it goes first.
      if (generation != deadlineGeneration_ && !waiter.done && connected_) {
        continue;
      }
      // Also reached when the connection was lost; the return at the end tells the two apart by
      // waiter.done.
      answered = true;
    }
    break;
  }
  // Still under mutex_, so the reader cannot reach the waiter once this function returns.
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

void SocketRpcChannel::Impl::SetReplyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to later sends only; one already waiting has its reply bound fixed.
  replyTimeout_ = timeout;
}

void SocketRpcChannel::Impl::SetSendTimeout(std::chrono::milliseconds timeout) {
  transport_->SetSendTimeout(timeout);
}

void SocketRpcChannel::Impl::SetDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Changed under mutex_ together with the generation, so a waiter cannot pair the old deadline
  // with the new number.
  transport_->SetDeadline(deadline);
  // the ones already waiting take it in too
  WakeWaiters();
}

// Ends no wait by itself: each waiting send asks its limit again and gives up only if the new
// bound has passed.
void SocketRpcChannel::Impl::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  WakeWaiters();
}

bool SocketRpcChannel::Impl::IsConnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

// under mutex_: every waiting send looks at its deadline and limit again
void SocketRpcChannel::Impl::WakeWaiters() {
  // A counter rather than a flag, so each waiter compares it with its own copy and none has to
  // reset it for the others.
  deadlineGeneration_++;
  for (auto &entry : waiters_) {
    entry.second->wake.notify_one();
  }
}

void SocketRpcChannel::Impl::ReadLoop() {
  if (transport_->Stream()) {
    ReadStreamLoop();
  } else {
    ReadPacketLoop();
  }
  // Summaries otherwise come out only when more traffic arrives, so what is still counted must be
  // logged here.
  LogSummary("malformed frames", malformed_.Flush());
  LogSummary("bytes that were no frame", skipped_.Flush());
  LogSummary("replies to unknown requests", strayReplies_.Flush());
  Lose();
}

void SocketRpcChannel::Impl::Handle(wire::Frame frame) {
  if (frame.kind == wire::Kind::Reply) {
    DeliverReply(frame);
  } else {
    // Commands move this count along too, so a burst of stray replies is summed up even if no
    // further reply comes.
    LogSummary("replies to unknown requests", strayReplies_.Tick());
    DispatchCommand(std::move(frame));
  }
}

// Bytes as they come, frames as they are whole.  The stream ends (the
// channel is lost) when the transport does (no host on the port any more,
// or a read failed), and also when a frame begun stays unfinished for the
// send timeout: its peer went in the middle of it, and the one after it may
// already be sending, so the channel starts afresh rather than wait on a
// length that will never come.
void SocketRpcChannel::Impl::ReadStreamLoop() {
  wire::StreamDecoder decoder;
  std::string buffer(wire::kMaxFrame, '\0');
  bool midFrame = false;
  Clock::time_point begun{}; // of the frame not yet whole
  auto closing = [this] { return Closing(); };
  for (;;) {
    std::optional<Clock::time_point> until;
    // Only a frame already begun has a time limit; between frames the read may wait as long as the
    // host is silent.
    if (midFrame) {
      until = begun + transport_->SendTimeout();
    }
    Transport::ReadResult got = transport_->Read(buffer, until, closing);
    if (got.kind == Transport::ReadResult::Kind::End) {
      break;
    }
    // a read that ended with nothing (a COM port's timeout) looks at the
    // frame's own bound again
    if (got.kind == Transport::ReadResult::Kind::TimedOut ||
        (got.n == 0 && until && Clock::now() >= *until)) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: the host left a frame unfinished for %lld ms; starting afresh\n",
            static_cast<long long>(transport_->SendTimeout().count()));
      break;
    }
    if (got.n == 0) {
      continue;
    }
    decoder.Feed(buffer.data(), got.n);
    bool whole = false;
    // One read can hold several frames or only part of one, so the decoder is emptied before
    // reading again.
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
    // The clock starts when a new frame begins, not with each read. With a timeout of 5000 ms, a
    // frame begun at 0 that gets more bytes at 3000 is still due by 5000. If a frame was completed
    // in this read, the bytes left belong to the next one and get a fresh start.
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

// Each packet is decoded as one whole frame, so nothing carries over between reads and no time
// limit is needed.
void SocketRpcChannel::Impl::ReadPacketLoop() {
  std::string buffer(wire::kMaxFrame, '\0');
  auto closing = [this] { return Closing(); };
  for (;;) {
    Transport::ReadResult got = transport_->Read(buffer, std::nullopt, closing);
    if (got.kind != Transport::ReadResult::Kind::Bytes) {
      break;
    }
    std::optional<wire::Frame> frame;
    // an oversized packet shows by its real length
    if (got.n <= buffer.size()) {
      frame = wire::Decode(buffer.data(), got.n);
    }
    if (!frame) {
      // a peer can send junk as fast as we read it: the first in full,
      // the rest summed up
      std::optional<RepeatedWarning::Summary> summary;
      bool full = malformed_.Hit(summary);
      LogSummary("malformed frames", summary);
      if (full) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
              "SocketRpcChannel: malformed frame of %zu bytes dropped\n", got.n);
      }
      continue;
    }
    LogSummary("malformed frames", malformed_.Tick());
    Handle(std::move(*frame));
  }
}

// Locks mutex_ itself, so it must not be called with the lock held.
bool SocketRpcChannel::Impl::Closing() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closing_;
}

void SocketRpcChannel::Impl::DeliverReply(const wire::Frame &frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = waiters_.find(frame.id);
  // A second reply to the same id, arriving before the sender has woken, counts as stray too, so
  // the first result stands.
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
  // Notified under the lock on purpose: the waiter is on the sender's stack and may vanish as soon
  // as the sender can take mutex_.
  waiter->wake.notify_one();
}

void SocketRpcChannel::Impl::DispatchCommand(wire::Frame frame) {
  // Shared by all copies of the reply function. It holds the transport rather than the channel, so
  // it can still be called after the channel is gone.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Transport> transport = transport_;
  uint32_t id = frame.id;
  HostCommand command{std::move(frame.payload), [transport, replied, id](
                                                    bool ok, const std::string &text) {
    // Marked before writing, so of two threads answering at once one writes. A failed write uses
    // up the answer as well.
    if (replied->exchange(true)) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: request %u already answered\n", id);
      return;
    }
    if (text.size() > wire::kMaxPayload ||
        transport->Write(transport->EncodeFrame({wire::Kind::Reply, ok, true, id, text})) !=
            Transport::WriteResult::Sent) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "SocketRpcChannel: reply to request %u not sent\n", id);
    }
  }};
  if (!onCommand_) {
    // With nobody to handle commands, the host gets a failure at once instead of waiting.
    command.reply(false, "");
    return;
  }
  // Runs on the reader thread, so no reply is read until it returns; a Send made inside it would
  // wait until its bound.
  onCommand_(std::move(command));
}

void SocketRpcChannel::Impl::Lose() {
  bool tell;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the wakeups, since the waiters check it, and under the same lock that Send
    // registers with, so no new waiter slips in afterwards.
    connected_ = false;
    for (auto &entry : waiters_) {
      entry.second->wake.notify_one();
    }
    // a channel closed on purpose is not lost
    tell = !closing_;
  }
  if (tell) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "SocketRpcChannel: the host has gone\n");
    // Called on the reader thread without mutex_, so the callback may use methods that lock it.
    if (onLost_) {
      onLost_();
    }
  }
}

SocketRpcChannel::SocketRpcChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as deleting it requires.
SocketRpcChannel::~SocketRpcChannel() = default;

RpcResult SocketRpcChannel::Send(const std::string &message) {
  // The empty limit leaves the channel's own deadline and timeouts as the bounds.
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

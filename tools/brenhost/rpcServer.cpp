// The host's RPC socket, or QEMU's chardev socket.
#include "rpcServer.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <brentools/rpcStream.h>
#include <brentools/rpcWire.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "socketPath.h"

namespace brenhost {

namespace wire = brentools::wire;

using Pending = RpcServer::Pending;

namespace {

// Carries framed requests and replies between the host and its guests over accepted packet sockets
// or one chardev byte stream. A GLib watch on each connection leads to Read or ReadStream, then to
// Handle, which answers a request through the Responder or matches a reply to its Pending entry by
// id. SendToGuest makes those entries, and each ends by reply, timeout or Close. Only the read
// path closes a connection; a failed stream write merely marks it cut and shuts the socket down. A
// closed or absent chardev is retried by timer until a deadline.
struct TimeoutData {
  RpcServer::Connection *conn;
  uint32_t id;
};

// A SOCK_SEQPACKET send takes the whole packet or none of it, so there is no rest to resume. A
// full socket buffer counts as failure here, without waiting. MSG_NOSIGNAL turns a vanished peer
// into EPIPE instead of a SIGPIPE that would end the process.
bool WritePacket(int fd, const std::string &packet) {
  ssize_t n;
  do {
    n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(packet.size());
}

// The whole of bytes on a non-blocking stream; false once the peer takes
// none for timeoutMs or has gone (errno set), *sent telling how far it came.
bool WriteAll(int fd, const std::string &bytes, int timeoutMs, size_t *sent) {
  size_t done = 0;
  // The deadline is fixed once for the whole buffer and looked at only when the socket would
  // block; progress does not extend it.
  gint64 until = g_get_monotonic_time() + static_cast<gint64>(timeoutMs) * 1000;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ok = false;
      break;
    }
    gint64 left = until - g_get_monotonic_time();
    if (left <= 0) {
      errno = ETIMEDOUT;
      ok = false;
      break;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    // Microseconds are rounded up to milliseconds: 1 left gives a wait of 1 ms, where rounding
    // down would give 0 and spin. A poll that times out or is interrupted goes round again, and
    // the send and the clock decide.
    if (poll(&p, 1, static_cast<int>((left + 999) / 1000)) < 0 && errno != EINTR) {
      ok = false;
      break;
    }
  }
  *sent = done;
  return ok;
}

constexpr guint kChardevRetryFirstMs = 100;
constexpr guint kChardevRetryMaxMs = 1000;

} // namespace

guint RpcServer::ChardevWaitMs() {
  static const guint ms = [] {
    // test seam: a wait short enough for a test to see it given up
    if (const char *text = getenv("BRENHOST_TEST_CHARDEV_WAIT_MS")) {
      guint64 value = g_ascii_strtoull(text, nullptr, 10);
      if (value > 0 && value <= G_MAXINT) {
        return static_cast<guint>(value);
      }
    }
    return 30000u;
  }();
  // The environment is read once, at the first call; later changes to it have no effect. Text
  // without leading digits parses as 0 and leaves the default.
  return ms;
}

bool RpcServer::GuestConnected() const {
  if (connections_.empty()) {
    return false;
  }
  // Only the newest connection is judged, the same one SendToGuest would use.
  const Connection &conn = *connections_.back();
  return !conn.stream || conn.heard;
}

RpcServer::~RpcServer() {
  // Every source holding a raw pointer to this object or to a connection must go before the memory
  // does. Requests still waiting are dropped without calling their done.
  g_clear_handle_id(&chardevRetryId_, g_source_remove);
  for (auto &conn : connections_) {
    for (auto &p : conn->pending) {
      g_clear_handle_id(&p.second.timeoutId, g_source_remove);
    }
    g_clear_handle_id(&conn->watchId, g_source_remove);
    close(conn->fd);
  }
  acceptor_.reset();
  if (listenFd_ >= 0) {
    close(listenFd_);
    // The listening socket is closed first, since RemoveStaleSocket refuses to unlink a path on
    // which a server still answers.
    RemoveStaleSocket(path_, nullptr);
  }
}

bool RpcServer::Listen(const std::string &path, GError **error) {
  listenFd_ = ListenUnix(path, SOCK_SEQPACKET, error);
  if (listenFd_ < 0) {
    return false;
  }
  path_ = path;
  acceptor_ = std::make_unique<Acceptor>(listenFd_, kMaxConnections, [this](int c) { Accepted(c); });
  return true;
}

bool RpcServer::ConnectChardev(const std::string &path, std::function<void()> gaveUp,
                               GError **error) {
  chardevPath_ = path;
  chardevGaveUp_ = std::move(gaveUp);
  GError *failure = nullptr;
  int fd = ConnectUnix(path, &failure);
  if (fd >= 0) {
    AddConnection(fd, true);
    return true;
  }
  // only a path too long or empty is wrong for good
  if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) {
    g_propagate_error(error, failure);
    return false;
  }
  g_autofree gchar *note = g_strdup_printf(
      "waiting for QEMU's chardev socket: %s; trying again for up to %.1f s", failure->message,
      ChardevWaitMs() / 1000.0);
  // True is returned although nothing is connected yet: from here on the outcome arrives through
  // the timer, as a connection or as a call to gaveUp.
  transcript_->Note(note);
  g_error_free(failure);
  chardevWaitUntil_ = g_get_monotonic_time() + static_cast<gint64>(ChardevWaitMs()) * 1000;
  chardevRetryMs_ = kChardevRetryFirstMs;
  chardevRetryId_ = g_timeout_add(chardevRetryMs_, ChardevRetryCb, this);
  return true;
}

gboolean RpcServer::ChardevRetryCb(gpointer data) {
  auto *self = static_cast<RpcServer *>(data);
  // The source is removed by the return value below, so its id is forgotten first; TryChardev may
  // store the id of a new timer here.
  self->chardevRetryId_ = 0;
  self->TryChardev();
  return G_SOURCE_REMOVE;
}

void RpcServer::TryChardev() {
  g_autoptr(GError) error = nullptr;
  int fd = ConnectUnix(chardevPath_, &error);
  if (fd >= 0) {
    chardevWaitUntil_ = 0;
    AddConnection(fd, true);
    return;
  }
  gint64 left = chardevWaitUntil_ - g_get_monotonic_time();
  if (left <= 0) {
    chardevWaitUntil_ = 0;
    fprintf(stderr,
            "brenhost: --chardev %s: nothing listens there (%s); QEMU offers it with "
            "-chardev socket,path=%s,server=on,wait=off\n",
            chardevPath_.c_str(), error->message, chardevPath_.c_str());
    if (chardevGaveUp_) {
      chardevGaveUp_();
    }
    return;
  }
  // The pauses run 100, 200, 400, 800, then 1000 ms. The last one is cut to the time left: with
  // 250 ms to go and a pause of 400, the timer is set to 250, so a final attempt falls at about
  // the deadline.
  chardevRetryMs_ = std::min(chardevRetryMs_ * 2, kChardevRetryMaxMs);
  guint next = static_cast<guint>(std::min<gint64>(chardevRetryMs_, (left + 999) / 1000));
  chardevRetryId_ = g_timeout_add(std::max(next, 1u), ChardevRetryCb, this);
}

void RpcServer::Accepted(int c) {
  AddConnection(c, false);
}

void RpcServer::AddConnection(int c, bool stream) {
  auto conn = std::make_unique<Connection>();
  conn->server = this;
  conn->fd = c;
  conn->stream = stream;
  // The watch keeps the bare pointer, which stays valid when the unique_ptr moves into the list.
  // Close must remove the watch before it frees the record.
  conn->watchId = g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                ReadCb, conn.get());
  connections_.push_back(std::move(conn));
  if (stream) {
    // the guest shows itself with its first frame
    transcript_->Note("connected to the chardev at " + chardevPath_);
    return;
  }
  transcript_->Note("guest connected");
  if (changed_) {
    changed_();
  }
}

// On failure errno tells the caller why, so it is saved across the note and the shutdown. The
// connection is never freed here, and callers may go on using conn after a false return.
bool RpcServer::WriteFrame(Connection *conn, const wire::Frame &frame) {
  if (!conn->stream) {
    return WritePacket(conn->fd, wire::Encode(frame));
  }
  if (conn->cut) {
    errno = EPIPE;
    return false;
  }
  size_t sent = 0;
  if (WriteAll(conn->fd, wire::EncodeStream(frame), kStreamWriteTimeoutMs, &sent)) {
    return true;
  }
  // the stream holds half a frame now (or the guest's end is stuck): it is
  // given up, and the guest starts afresh on the next one
  int err = errno;
  conn->cut = true;
  transcript_->Note("a frame to the guest went out in part; connecting to the chardev again");
  // read as the stream's end, which closes it where connections close
  shutdown(conn->fd, SHUT_RDWR);
  errno = err;
  return false;
}

gboolean RpcServer::ReadCb(gint, GIOCondition condition, gpointer data) {
  auto *conn = static_cast<Connection *>(data);
  conn->server->Read(conn, condition);
  // Close() removed the watch when the guest went
  return G_SOURCE_CONTINUE;
}

void RpcServer::Read(Connection *conn, GIOCondition condition) {
  if (conn->stream) {
    ReadStream(conn, condition);
    return;
  }
  std::string buffer(sizeof(wire::Header) + wire::kMaxPayload, '\0');
  for (;;) {
    // MSG_TRUNC makes recv return the packet's real length even when it exceeds the buffer, which
    // is how an oversized packet is told from one that just fits.
    ssize_t n = recv(conn->fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Hang-up is acted on only once the queue is drained, so frames sent just before the guest
      // left are still handled. Without the close, the watch would keep firing on a dead socket.
      if (condition & (G_IO_HUP | G_IO_ERR)) {
        Close(conn);
      }
      return;
    }
    if (n <= 0) {
      Close(conn);
      return;
    }
    std::optional<wire::Frame> frame;
    if (static_cast<size_t>(n) <= buffer.size()) {
      frame = wire::Decode(buffer.data(), static_cast<size_t>(n));
    }
    if (!frame) {
      transcript_->Note("malformed frame of " + std::to_string(n) + " bytes from the guest dropped");
      continue;
    }
    Handle(conn, std::move(*frame));
  }
}

void RpcServer::ReadStream(Connection *conn, GIOCondition condition) {
  std::string buffer(wire::kMaxFrame, '\0');
  for (;;) {
    ssize_t n = recv(conn->fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (condition & (G_IO_HUP | G_IO_ERR)) {
        Close(conn);
      }
      return;
    }
    if (n <= 0) {
      Close(conn);
      return;
    }
    // One read may hold part of a frame or several, so the decoder keeps the remainder between
    // reads and is emptied in the inner loop.
    conn->decoder.Feed(buffer.data(), static_cast<size_t>(n));
    while (std::optional<wire::Frame> frame = conn->decoder.Next()) {
      if (!conn->heard) {
        conn->heard = true;
        transcript_->Note("guest connected");
        if (changed_) {
          changed_(); // the console may send (and cut the stream) here
        }
      }
      // Once the stream is cut, further frames are not handled. The outer loop reads on until the
      // shutdown shows as end of stream, and Close runs there.
      if (conn->cut) {
        break;
      }
      Handle(conn, std::move(*frame));
      if (conn->cut) {
        break;
      }
    }
    if (size_t skipped = conn->decoder.TakeSkipped(); skipped > 0) {
      transcript_->Note(std::to_string(skipped) + " bytes from the guest that were no frame skipped");
    }
  }
}

void RpcServer::Handle(Connection *conn, wire::Frame frame) {
  if (frame.kind == wire::Kind::Request) {
    Answer(conn, frame.id, frame.payload);
    return;
  }
  auto it = conn->pending.find(frame.id);
  if (it == conn->pending.end()) {
    transcript_->Note("reply to unknown request " + std::to_string(frame.id) + " dropped");
    return;
  }
  // The entry leaves the map and its timer stops before done runs, so the callback may send again
  // and the timeout cannot report the same request twice.
  Pending p = std::move(it->second);
  conn->pending.erase(it);
  g_clear_handle_id(&p.timeoutId, g_source_remove);
  std::optional<std::string> reply;
  if (frame.hasText) {
    reply = frame.payload;
  }
  transcript_->Exchange("to-guest", p.text, reply, frame.ok);
  p.done(true, frame.ok, reply);
}

void RpcServer::Answer(Connection *conn, uint32_t id, const std::string &text) {
  std::string note;
  brenhost::Answer answer = responder_->Respond(text, &note);
  std::string payload = answer.text.value_or("");
  // A longer reply, such as a scripted one, is cut to the most a frame can carry.
  if (payload.size() > wire::kMaxPayload) {
    payload.resize(wire::kMaxPayload);
  }
  bool sent = WriteFrame(conn, {wire::Kind::Reply, answer.ok, answer.text.has_value(), id, payload});
  transcript_->Exchange("from-guest", text, answer.text, answer.ok);
  if (!note.empty()) {
    transcript_->Note(note);
  }
  if (!sent) {
    transcript_->Note("reply to the guest not sent: " + std::string(g_strerror(errno)));
  }
}

// False means done was not called and will not be. After true, done is called once at most: before
// returning if the write fails, otherwise on reply, timeout or close.
bool RpcServer::SendToGuest(const std::string &text, Done done) {
  if (connections_.empty()) {
    return false;
  }
  Connection *conn = connections_.back().get();
  uint32_t id = conn->nextId++;
  // When the 32-bit counter wraps, 0 is skipped and numbering restarts at 1, as on a new
  // connection.
  if (conn->nextId == 0) {
    conn->nextId = 1;
  }
  if (!WriteFrame(conn, {wire::Kind::Request, false, false, id, text})) {
    transcript_->Exchange("to-guest", text, std::nullopt, false);
    done(false, false, std::nullopt);
    return true;
  }
  Pending &p = conn->pending[id];
  p.text = text;
  p.done = std::move(done);
  // The timer looks the request up by id rather than keeping a pointer to the map entry. Its conn
  // pointer holds because Close and the destructor remove the timers of requests still pending.
  auto *td = new TimeoutData{conn, id};
  p.timeoutId = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kReplyTimeoutSeconds,
      [](gpointer data) -> gboolean {
        auto *td = static_cast<TimeoutData *>(data);
        auto it = td->conn->pending.find(td->id);
        if (it != td->conn->pending.end()) {
          Pending p = std::move(it->second);
          td->conn->pending.erase(it);
          p.timeoutId = 0;
          td->conn->server->transcript_->Note("no reply from the guest in time");
          td->conn->server->transcript_->Exchange("to-guest", p.text, std::nullopt, false);
          p.done(false, false, std::nullopt);
        }
        return G_SOURCE_REMOVE;
      },
      td, [](gpointer data) { delete static_cast<TimeoutData *>(data); });
  return true;
}

void RpcServer::Close(Connection *conn) {
  // Both flags are copied because conn is freed when its list entry is erased below.
  bool stream = conn->stream;
  bool heard = conn->heard;
  g_clear_handle_id(&conn->watchId, g_source_remove);
  close(conn->fd);
  std::map<uint32_t, Pending> pending;
  // The waiting requests are taken out before the record goes, and their callbacks run after it
  // has left the list. A callback that sends again therefore reaches another connection or gets
  // false, not the closed one.
  pending.swap(conn->pending);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == conn) {
      // Read() returns right after Close(), so the record may go now
      connections_.erase(it);
      break;
    }
  }
  if (acceptor_) {
    acceptor_->Closed();
  }
  if (!stream || heard) {
    transcript_->Note("guest gone");
  }
  for (auto &entry : pending) {
    g_clear_handle_id(&entry.second.timeoutId, g_source_remove);
    transcript_->Exchange("to-guest", entry.second.text, std::nullopt, false);
    entry.second.done(false, false, std::nullopt);
  }
  if (changed_) {
    changed_();
  }
  // Each loss starts a fresh waiting period with the shortest pause; a timer already running is
  // left alone.
  if (stream && chardevRetryId_ == 0) {
    // QEMU closed it (or we cut it): connect again, as at the start
    transcript_->Note("the chardev at " + chardevPath_ + " closed; connecting again");
    chardevWaitUntil_ = g_get_monotonic_time() + static_cast<gint64>(ChardevWaitMs()) * 1000;
    chardevRetryMs_ = kChardevRetryFirstMs;
    chardevRetryId_ = g_timeout_add(chardevRetryMs_, ChardevRetryCb, this);
  }
}

} // namespace brenhost

// The host's RPC socket.
#include "rpcServer.h"

#include <glib-unix.h>

#include <brentools/rpcWire.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "socketPath.h"

namespace brenhost {

namespace wire = brentools::wire;

using Pending = RpcServer::Pending;

namespace {

struct TimeoutData {
  RpcServer::Connection *conn;
  uint32_t id;
};

bool WritePacket(int fd, const std::string &packet) {
  ssize_t n;
  do {
    n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(packet.size());
}

} // namespace

RpcServer::~RpcServer() {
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

void RpcServer::Accepted(int c) {
  auto conn = std::make_unique<Connection>();
  conn->server = this;
  conn->fd = c;
  conn->watchId = g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                ReadCb, conn.get());
  connections_.push_back(std::move(conn));
  transcript_->Note("guest connected");
  if (changed_) {
    changed_();
  }
}

gboolean RpcServer::ReadCb(gint, GIOCondition condition, gpointer data) {
  auto *conn = static_cast<Connection *>(data);
  conn->server->Read(conn, condition);
  // Close() removed the watch when the guest went
  return G_SOURCE_CONTINUE;
}

void RpcServer::Read(Connection *conn, GIOCondition condition) {
  std::string buffer(sizeof(wire::Header) + wire::kMaxPayload, '\0');
  for (;;) {
    ssize_t n = recv(conn->fd, buffer.data(), buffer.size(), MSG_TRUNC);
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
    std::optional<wire::Frame> frame;
    if (static_cast<size_t>(n) <= buffer.size()) {
      frame = wire::Decode(buffer.data(), static_cast<size_t>(n));
    }
    if (!frame) {
      transcript_->Note("malformed frame of " + std::to_string(n) + " bytes from the guest dropped");
      continue;
    }
    if (frame->kind == wire::Kind::Request) {
      Answer(conn, frame->id, frame->payload);
      continue;
    }
    auto it = conn->pending.find(frame->id);
    if (it == conn->pending.end()) {
      transcript_->Note("reply to unknown request " + std::to_string(frame->id) + " dropped");
      continue;
    }
    Pending p = std::move(it->second);
    conn->pending.erase(it);
    g_clear_handle_id(&p.timeoutId, g_source_remove);
    std::optional<std::string> reply;
    if (frame->hasText) {
      reply = frame->payload;
    }
    transcript_->Exchange("to-guest", p.text, reply, frame->ok);
    p.done(true, frame->ok, reply);
  }
}

void RpcServer::Answer(Connection *conn, uint32_t id, const std::string &text) {
  std::string note;
  brenhost::Answer answer = responder_->Respond(text, &note);
  std::string payload = answer.text.value_or("");
  if (payload.size() > wire::kMaxPayload) {
    payload.resize(wire::kMaxPayload);
  }
  bool sent = WritePacket(
      conn->fd, wire::Encode({wire::Kind::Reply, answer.ok, answer.text.has_value(), id, payload}));
  transcript_->Exchange("from-guest", text, answer.text, answer.ok);
  if (!note.empty()) {
    transcript_->Note(note);
  }
  if (!sent) {
    transcript_->Note("reply to the guest not sent: " + std::string(g_strerror(errno)));
  }
}

bool RpcServer::SendToGuest(const std::string &text, Done done) {
  if (connections_.empty()) {
    return false;
  }
  Connection *conn = connections_.back().get();
  uint32_t id = conn->nextId++;
  if (conn->nextId == 0) {
    conn->nextId = 1;
  }
  if (!WritePacket(conn->fd, wire::Encode({wire::Kind::Request, false, false, id, text}))) {
    transcript_->Exchange("to-guest", text, std::nullopt, false);
    done(false, false, std::nullopt);
    return true;
  }
  Pending &p = conn->pending[id];
  p.text = text;
  p.done = std::move(done);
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
  g_clear_handle_id(&conn->watchId, g_source_remove);
  close(conn->fd);
  std::map<uint32_t, Pending> pending;
  pending.swap(conn->pending);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == conn) {
      // Read() returns right after Close(), so the record may go now
      connections_.erase(it);
      break;
    }
  }
  acceptor_->Closed();
  transcript_->Note("guest gone");
  for (auto &entry : pending) {
    g_clear_handle_id(&entry.second.timeoutId, g_source_remove);
    transcript_->Exchange("to-guest", entry.second.text, std::nullopt, false);
    entry.second.done(false, false, std::nullopt);
  }
  if (changed_) {
    changed_();
  }
}

} // namespace brenhost

// Request, send and idle deadlines of a store connection.
#include "connectionDeadline.h"

#include <glib-unix.h>

#include <cerrno>
#include <sys/socket.h>

namespace brenhost {

ConnectionDeadline::ConnectionDeadline(GSocket *socket, Timeouts timeouts, OnClose onClose)
    : socket_(socket), timeouts_(timeouts), onClose_(std::move(onClose)) {
  Enter(Stage::Request, timeouts_.requestSec, "no whole request");
}

ConnectionDeadline::~ConnectionDeadline() { Disarm(); }

void ConnectionDeadline::ArmMs(guint ms) {
  g_clear_handle_id(&timerId_, g_source_remove);
  timerId_ = g_timeout_add(ms, ExpiredCb, this);
}

void ConnectionDeadline::Disarm() {
  g_clear_handle_id(&timerId_, g_source_remove);
  g_clear_handle_id(&readableId_, g_source_remove);
}

void ConnectionDeadline::Enter(Stage stage, unsigned seconds, const char *why) {
  Disarm();
  stage_ = stage;
  since_ = lastProgress_ = g_get_monotonic_time();
  why_ = why;
  armedSec_ = seconds;
  ArmMs(seconds * 1000);
}

void ConnectionDeadline::RequestRead() {
  if (!closed_) {
    Enter(Stage::Answer, timeouts_.sendSec, "no byte of the answer taken");
  }
}

void ConnectionDeadline::AnswerProgressed() {
  // the timer looks at this when it fires, rather than being set again for
  // every write of a fast answer
  lastProgress_ = g_get_monotonic_time();
}

void ConnectionDeadline::AnswerEnded() {
  if (closed_) {
    return;
  }
  Enter(Stage::Idle, timeouts_.idleSec, "idle");
  // bytes that libsoup has not taken yet: the next request has begun.  Bytes
  // it buffered with the last request either make a whole request at once
  // (RequestRead) or wait for more, which wakes this too.
  readableId_ = g_unix_fd_add(g_socket_get_fd(socket_), G_IO_IN, ReadableCb, this);
}

gboolean ConnectionDeadline::ReadableCb(gint fd, GIOCondition, gpointer data) {
  auto *self = static_cast<ConnectionDeadline *>(data);
  self->readableId_ = 0;
  if (self->stage_ != Stage::Idle) {
    return G_SOURCE_REMOVE;
  }
  // the client's end, or the first bytes of its next request (which libsoup
  // may have taken already)
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    self->Close("", true); // may free self
    return G_SOURCE_REMOVE;
  }
  self->Enter(Stage::Request, self->timeouts_.requestSec, "no whole request");
  return G_SOURCE_REMOVE;
}

gboolean ConnectionDeadline::ExpiredCb(gpointer data) {
  auto *self = static_cast<ConnectionDeadline *>(data);
  self->timerId_ = 0;
  if (self->stage_ == Stage::Answer) {
    // taken since the timer was set: the deadline runs from the last byte
    gint64 due = self->lastProgress_ + static_cast<gint64>(self->armedSec_) * G_USEC_PER_SEC;
    gint64 now = g_get_monotonic_time();
    if (due > now) {
      self->ArmMs(static_cast<guint>((due - now + 999) / 1000));
      return G_SOURCE_REMOVE;
    }
  }
  self->Close(std::string(self->why_) + " (" + std::to_string(self->armedSec_) + " s)");
  return G_SOURCE_REMOVE;
}

void ConnectionDeadline::Evict() {
  Close(std::string(stage_ == Stage::Idle ? "idle" : "half-sent") +
        " the longest, for a new connection");
}

void ConnectionDeadline::Close(const std::string &why, bool clientLeft) {
  Disarm();
  closed_ = true;
  bool idle = stage_ == Stage::Idle;
  if (!clientLeft) {
    // libsoup reads the end of the stream (or fails its write) and lets the
    // connection go as it does when a client leaves
    g_socket_shutdown(socket_, TRUE, TRUE, nullptr);
  }
  if (idle) {
    // ... except between requests, where nothing of it would close its
    // descriptor; libsoup's own close of the socket then does nothing
    g_socket_close(socket_, nullptr);
  }
  // the last thing: it may free this
  onClose_(why, idle);
}

} // namespace brenhost

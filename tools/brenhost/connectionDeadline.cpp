// Request and idle deadlines of a store connection.
#include "connectionDeadline.h"

#include <glib-unix.h>

namespace brenhost {

ConnectionDeadline::ConnectionDeadline(GSocket *socket, unsigned requestTimeoutSec,
                                       unsigned idleTimeoutSec, OnExpiry onExpiry)
    : socket_(socket), requestSec_(requestTimeoutSec), idleSec_(idleTimeoutSec),
      onExpiry_(std::move(onExpiry)) {
  Arm(requestSec_, "no whole request");
}

ConnectionDeadline::~ConnectionDeadline() { Disarm(); }

void ConnectionDeadline::Arm(unsigned seconds, const char *why) {
  g_clear_handle_id(&timerId_, g_source_remove);
  why_ = why;
  armedSec_ = seconds;
  timerId_ = g_timeout_add(seconds * 1000, ExpiredCb, this);
}

void ConnectionDeadline::Disarm() {
  g_clear_handle_id(&timerId_, g_source_remove);
  g_clear_handle_id(&readableId_, g_source_remove);
}

void ConnectionDeadline::RequestStarted() {
  // the first message began at the accept, and its deadline with it
  if (started_++ == 0) {
    return;
  }
  Disarm();
  Arm(idleSec_, "idle");
  // bytes that libsoup has not taken yet: the next request has begun.  Bytes
  // it buffered with the last request either make a whole request at once
  // or wait for more, which wakes this too.
  readableId_ = g_unix_fd_add(g_socket_get_fd(socket_), G_IO_IN, ReadableCb, this);
}

void ConnectionDeadline::RequestRead() { Disarm(); }

gboolean ConnectionDeadline::ReadableCb(gint, GIOCondition, gpointer data) {
  auto *self = static_cast<ConnectionDeadline *>(data);
  self->readableId_ = 0;
  self->Arm(self->requestSec_, "no whole request");
  return G_SOURCE_REMOVE;
}

gboolean ConnectionDeadline::ExpiredCb(gpointer data) {
  auto *self = static_cast<ConnectionDeadline *>(data);
  self->timerId_ = 0;
  g_clear_handle_id(&self->readableId_, g_source_remove);
  // libsoup reads the end of the stream and lets the connection go as it
  // does when a client leaves; the descriptor stays its own to close
  self->expired_ = true;
  g_socket_shutdown(self->socket_, TRUE, TRUE, nullptr);
  self->onExpiry_(self->why_, self->armedSec_);
  return G_SOURCE_REMOVE;
}

} // namespace brenhost

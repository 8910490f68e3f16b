// Paced accepting.
#include "acceptor.h"

#include <glib-unix.h>

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>

namespace brenhost {

// The loop source keeps a raw pointer to this object. listenFd has to be non-blocking, because
// ReadyCb accepts until the call reports EAGAIN.
Acceptor::Acceptor(int listenFd, unsigned maxConnections, Accepted accepted)
    : fd_(listenFd), max_(maxConnections), accepted_(std::move(accepted)) {
  Watch();
}

Acceptor::~Acceptor() {
  // Both sources hold this pointer, so neither may outlive the object.
  g_clear_handle_id(&watchId_, g_source_remove);
  g_clear_handle_id(&backoffId_, g_source_remove);
}

void Acceptor::Watch() {
  // At most one of watch and pause exists at a time, so calling this again is harmless.
  if (watchId_ == 0 && backoffId_ == 0 && live_ < max_) {
    watchId_ = g_unix_fd_add(fd_, G_IO_IN, ReadyCb, this);
  }
}

void Acceptor::Closed() {
  // Keeps the unsigned count from wrapping below zero.
  if (live_ > 0) {
    live_--;
  }
  if (capSaid_ && live_ < max_) {
    capSaid_ = false;
    fprintf(stderr, "brenhost: below %u connections again; accepting\n", max_);
  }
  // During a pause this does nothing; the timer resumes the watch.
  Watch();
}

gboolean Acceptor::ReadyCb(gint fd, GIOCondition, gpointer data) {
  auto *self = static_cast<Acceptor *>(data);
  while (self->live_ < self->max_) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      self->warned_ = false;
      // Counted before the handler runs, so a Closed() from inside it balances.
      self->live_++;
      self->accepted_(c);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return G_SOURCE_CONTINUE;
    }
    // Only this one attempt failed; the next may succeed.
    if (err == EINTR || err == ECONNABORTED) {
      continue;
    }
    // out of descriptors (or worse): the socket stays readable, so rest
    // rather than wake up at once for the same failure
    if (!self->warned_) {
      fprintf(stderr, "brenhost: accept failed: %s; trying again every %u ms\n", g_strerror(err),
              kBackoffMs);
      self->warned_ = true;
    }
    // Returning G_SOURCE_REMOVE destroys the source; a stale id would make Watch refuse for good.
    self->watchId_ = 0;
    self->backoffId_ = g_timeout_add(kBackoffMs, BackoffOverCb, self);
    return G_SOURCE_REMOVE;
  }
  // the rest wait in the backlog until a connection ends
  if (!self->capSaid_) {
    fprintf(stderr, "brenhost: %u connections at once; accepting more when one ends\n",
            self->max_);
    self->capSaid_ = true;
  }
  // From here only Closed() starts the watch again.
  self->watchId_ = 0;
  return G_SOURCE_REMOVE;
}

gboolean Acceptor::BackoffOverCb(gpointer data) {
  auto *self = static_cast<Acceptor *>(data);
  // Cleared first, or Watch would still see a pause.
  self->backoffId_ = 0;
  self->Watch();
  return G_SOURCE_REMOVE;
}

} // namespace brenhost

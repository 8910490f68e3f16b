// Paced accepting.
#include "acceptor.h"

#include <glib-unix.h>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

namespace brenhost {

Acceptor::Acceptor(int listenFd, unsigned maxConnections, Accepted accepted, MakeRoom makeRoom)
    : fd_(listenFd), max_(maxConnections), accepted_(std::move(accepted)),
      makeRoom_(std::move(makeRoom)) {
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
  if (live_ > 0) {
    live_--;
  }
  makingRoom_ = false;
  if (capSaid_ && live_ < max_) {
    capSaid_ = false;
    fprintf(stderr, "brenhost: below %u connections again; accepting\n", max_);
  }
  Watch();
}

void Acceptor::RoomMayBeMade() {
  // at the cap the socket is watched only while a connection could be given
  // up, so that a waiting newcomer does not wake the loop for nothing
  if (live_ >= max_ && makeRoom_ && !makingRoom_ && watchId_ == 0 && backoffId_ == 0) {
    watchId_ = g_unix_fd_add(fd_, G_IO_IN, ReadyCb, this);
  }
}

gboolean Acceptor::ReadyCb(gint fd, GIOCondition, gpointer data) {
  auto *self = static_cast<Acceptor *>(data);
  for (;;) {
    while (self->live_ < self->max_) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        self->warned_ = false;
        self->live_++;
        self->accepted_(c);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        return G_SOURCE_CONTINUE;
      }
      if (err == EINTR || err == ECONNABORTED) {
        continue;
      }
      // out of descriptors (or worse): the socket stays readable, so rest
      // rather than wake up at once for the same failure
      if (!self->warned_) {
        fprintf(stderr, "brenhost: accept failed: %s; trying again every %u ms\n",
                g_strerror(err), kBackoffMs);
        self->warned_ = true;
      }
      self->watchId_ = 0;
      self->backoffId_ = g_timeout_add(kBackoffMs, BackoffOverCb, self);
      return G_SOURCE_REMOVE;
    }
    if (!self->capSaid_) {
      fprintf(stderr, "brenhost: %u connections at once; accepting more when one ends\n",
              self->max_);
      self->capSaid_ = true;
    }
    // a newcomer waiting takes the place of one given up for it; the rest
    // wait in the backlog until a connection ends
    if (!self->makeRoom_ || self->makingRoom_) {
      break;
    }
    struct pollfd waiting = {fd, POLLIN, 0};
    if (poll(&waiting, 1, 0) != 1) {
      return G_SOURCE_CONTINUE; // nobody waits yet: woken when one comes
    }
    if (!self->makeRoom_()) {
      break;
    }
    if (self->live_ >= self->max_) {
      self->makingRoom_ = true; // its slot comes back when libsoup lets it go
      break;
    }
  }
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

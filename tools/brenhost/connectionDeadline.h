// Deadlines of one store connection, so that clients which send nothing,
// or half a request, cannot hold the store's few connection slots: a whole
// request within the request timeout (from the accept, or from the first
// bytes after an idle spell), and the next request begun within the idle
// timeout once an answer went out.  While a request is answered there is
// no deadline: a slow, rate-limited body is not idleness.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace brenhost {

class ConnectionDeadline {
public:
  // why the connection is being closed, for a line to a person
  using OnExpiry = std::function<void(const char *why, unsigned seconds)>;

  // socket stays the caller's and must outlive this; the request deadline
  // starts at once
  ConnectionDeadline(GSocket *socket, unsigned requestTimeoutSec, unsigned idleTimeoutSec,
                     OnExpiry onExpiry);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline &) = delete;
  ConnectionDeadline &operator=(const ConnectionDeadline &) = delete;

  // libsoup begins a message on the connection; from the second one on, the
  // connection waits idle for it
  void RequestStarted();
  // the whole request is in: no deadline until the answer has gone
  void RequestRead();
  // a deadline passed and the connection is being closed: what libsoup
  // still makes of the bytes it had is no whole request
  bool Expired() const { return expired_; }

private:
  static gboolean ExpiredCb(gpointer self);
  static gboolean ReadableCb(gint fd, GIOCondition, gpointer self);
  void Arm(unsigned seconds, const char *why);
  void Disarm();

  GSocket *socket_;
  unsigned requestSec_;
  unsigned idleSec_;
  OnExpiry onExpiry_;
  bool expired_ = false;
  unsigned started_ = 0; // messages libsoup began here
  const char *why_ = nullptr;
  unsigned armedSec_ = 0;
  guint timerId_ = 0;
  guint readableId_ = 0; // while idle: the first bytes of the next request
};

} // namespace brenhost

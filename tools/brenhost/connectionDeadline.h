// Deadlines of one store connection, so that clients which send nothing,
// half a request, or read nothing of an answer cannot hold the store's few
// connection slots: a whole request within the request timeout (from the
// accept, or from the first bytes after an idle spell), each byte of an
// answer taken within the send timeout of the one before (a slow,
// rate-limited body that is read is not stalled), and the next request
// begun within the idle timeout once an answer has ended.  A connection
// idle or half-sent may also be closed for a newcomer when every slot is
// taken.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace brenhost {

class ConnectionDeadline {
public:
  // the connection is being closed; why, for a line to a person ("" when
  // the client left by itself).  idle: it waited between requests, where
  // libsoup 3.2 never lets go of a connection that reads its end (the next
  // message has no one to report to), so the owner takes its slot back; its
  // descriptor is closed here
  using OnClose = std::function<void(const std::string &why, bool idle)>;
  struct Timeouts {
    unsigned requestSec;
    unsigned idleSec;
    unsigned sendSec;
  };

  // socket stays the caller's and must outlive this; the request deadline
  // starts at once
  ConnectionDeadline(GSocket *socket, Timeouts timeouts, OnClose onClose);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline &) = delete;
  ConnectionDeadline &operator=(const ConnectionDeadline &) = delete;

  // the whole request is in: its answer goes out under the send timeout
  void RequestRead();
  // the client took more of the answer
  void AnswerProgressed();
  // the answer has ended: the connection waits idle for the next request
  void AnswerEnded();
  // it waits for a request, idle or with half of one: a newcomer may have
  // its place
  bool Evictable() const { return !closed_ && stage_ != Stage::Answer; }
  // since when it has waited so (g_get_monotonic_time)
  gint64 WaitingSince() const { return since_; }
  // closes it now, to make room for a newcomer
  void Evict();
  // it was closed by a deadline or for a newcomer: what libsoup still makes
  // of the bytes it had is no whole request
  bool Expired() const { return closed_; }

private:
  enum class Stage { Request, Answer, Idle };
  static gboolean ExpiredCb(gpointer self);
  static gboolean ReadableCb(gint fd, GIOCondition, gpointer self);
  void Enter(Stage stage, unsigned seconds, const char *why);
  void ArmMs(guint ms);
  void Disarm();
  void Close(const std::string &why, bool clientLeft = false);

  GSocket *socket_;
  Timeouts timeouts_;
  OnClose onClose_;
  Stage stage_ = Stage::Request;
  bool closed_ = false;
  gint64 since_ = 0;        // the stage began
  gint64 lastProgress_ = 0; // of the answer
  const char *why_ = nullptr;
  unsigned armedSec_ = 0;
  guint timerId_ = 0;
  guint readableId_ = 0; // while idle: the first bytes of the next request
};

} // namespace brenhost

// Accepting connections on a listening socket without spinning when
// descriptors run out: at most a fixed number of connections at once, and
// after EMFILE or ENFILE a pause before the next try, instead of a readable
// socket that wakes the loop for ever.  At the cap a newcomer that waits in
// the backlog gets the place of a connection the owner gives up for it
// (one idle or half-sent); with none to give up, it waits until one ends.
#pragma once

#include <glib.h>

#include <functional>

namespace brenhost {

class Acceptor {
public:
  // takes the connected socket (non-blocking, close on exec)
  using Accepted = std::function<void(int fd)>;
  // at the cap, with a newcomer waiting: true when a connection is being
  // closed for it (its Closed() follows)
  using MakeRoom = std::function<bool()>;

  // listenFd stays the caller's; watching starts at once
  Acceptor(int listenFd, unsigned maxConnections, Accepted accepted, MakeRoom makeRoom = nullptr);
  ~Acceptor();
  Acceptor(const Acceptor &) = delete;
  Acceptor &operator=(const Acceptor &) = delete;

  // one connection handed out has ended
  void Closed();
  // a connection became one that could be given up: a newcomer that waits
  // at the cap may now have its place
  void RoomMayBeMade();
  unsigned Live() const { return live_; }

  // how long accepting rests once descriptors ran out
  static constexpr guint kBackoffMs = 100;

private:
  static gboolean ReadyCb(gint fd, GIOCondition, gpointer self);
  static gboolean BackoffOverCb(gpointer self);
  void Watch();

  int fd_;
  unsigned max_;
  unsigned live_ = 0;
  Accepted accepted_;
  MakeRoom makeRoom_;
  bool makingRoom_ = false; // a connection is being closed for a newcomer
  guint watchId_ = 0;
  guint backoffId_ = 0;
  bool warned_ = false;  // a failure was said; quiet until an accept works
  bool capSaid_ = false; // the cap was said; quiet until it is left
};

} // namespace brenhost

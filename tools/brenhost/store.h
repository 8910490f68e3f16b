// The Pantrel store: a folder served over HTTP (libsoup) on loopback or on a
// UNIX socket, with knobs that make faults on purpose.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "acceptor.h"
#include "connectionDeadline.h"
#include "transcript.h"

namespace brenhost {

struct StoreOptions {
  std::string dir;
  unsigned port = 0;      // 0: any free port
  std::string socketPath; // serve on this UNIX socket instead of TCP
  unsigned failFirst = 0; // the first N requests answer 500
  std::optional<uint64_t> truncateBytes; // bodies end after this many bytes
  uint64_t rateBytesPerSec = 0;          // 0: as fast as it goes
  unsigned requestTimeoutSec = 10; // a whole request within this, or the connection closes
  unsigned idleTimeoutSec = 30;    // between requests, the next one begun within this
  unsigned sendTimeoutSec = 30;    // an answer's next byte taken within this
};

class StoreServer {
public:
  explicit StoreServer(Transcript *transcript);
  ~StoreServer();
  StoreServer(const StoreServer &) = delete;
  StoreServer &operator=(const StoreServer &) = delete;

  bool Start(const StoreOptions &options, GError **error);
  // "http://127.0.0.1:PORT/", or "http://localhost/" on a UNIX socket
  const std::string &Url() const { return url_; }

  // how often a rate-limited transfer sends its next slice
  static constexpr guint kTickMs = 100;
  // connections at once; a newcomer takes the place of the one idle or
  // half-sent the longest, or waits in the backlog while all are answered
  static constexpr unsigned kMaxConnections = 64;
  // the console shows a file's transfer in steps of this, except for the
  // store's documents ("metadata.json") and a body that goes out in one write
  static constexpr unsigned kProgressStepPercent = 5;

  struct Transfer;

private:
  static void HandleCb(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                       gpointer self);
  void Handle(SoupServerMessage *msg, const char *path);
  void Accepted(int fd);
  bool ListenIdle(GError **error);
  struct Connection;
  static void ConnectionGoneCb(gpointer connection, GObject *);
  static void RequestReadCb(SoupServer *, SoupServerMessage *msg, gpointer self);
  static void RequestFinishedCb(SoupServer *, SoupServerMessage *msg, gpointer self);
  // closes the connection idle or half-sent the longest; false when none is
  bool MakeRoom();
  // null for a message of no known connection
  ConnectionDeadline *DeadlineOf(SoupServerMessage *msg);

public:
  // more of transfer's body reached the client
  void Progressed(Transfer &transfer);
  // the client took more of an answer (headers or body)
  void AnswerProgressed(SoupServerMessage *msg);
  void Record(const Transfer &transfer, bool complete);
  // responses between the handler and "finished"
  std::set<Transfer *> active_;

private:

  Transcript *transcript_;
  StoreOptions options_;
  SoupServer *server_ = nullptr;
  int storeFd_ = -1;
  int listenFd_ = -1;
  // libsoup keeps a connection alive after a response only while it has a
  // listener of its own; it gets one end of a socket pair on which nothing
  // ever arrives, so that the connections we accept stay open between
  // requests (the other end is held, so that its end never reads EOF)
  GSocket *idleListener_ = nullptr;
  int idleListenerPeer_ = -1;
  std::unique_ptr<Acceptor> acceptor_;
  // handed to libsoup, watched until freed; by the remote address handed
  // with it, the one thing of its connection a message gives back (it has
  // no socket for a connection it did not accept itself)
  std::map<GSocketAddress *, std::unique_ptr<Connection>> connections_;
  unsigned requests_ = 0;
  std::string url_;
};

} // namespace brenhost

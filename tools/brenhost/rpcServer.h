// The host's end of the RPC socket: answers what the guest sends, sends
// the console's commands to the guest and waits for their replies.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "acceptor.h"
#include "replies.h"
#include "transcript.h"

namespace brenhost {

class RpcServer {
public:
  // answered is false when the guest went away or did not reply in time
  using Done = std::function<void(bool answered, bool ok, const std::optional<std::string> &)>;

  RpcServer(Responder *responder, Transcript *transcript)
      : responder_(responder), transcript_(transcript) {}
  ~RpcServer();
  RpcServer(const RpcServer &) = delete;
  RpcServer &operator=(const RpcServer &) = delete;

  bool Listen(const std::string &path, GError **error);
  bool GuestConnected() const { return !connections_.empty(); }
  // Sends to the guest that connected last; false when none is connected.
  bool SendToGuest(const std::string &text, Done done);
  // called whenever a guest connects or goes
  void OnGuestChange(std::function<void()> changed) { changed_ = std::move(changed); }

  static constexpr guint kReplyTimeoutSeconds = 30;
  // guests at once; more wait in the backlog
  static constexpr unsigned kMaxConnections = 64;

  struct Pending {
    std::string text;
    Done done;
    guint timeoutId = 0;
  };
  struct Connection {
    RpcServer *server;
    int fd;
    guint watchId = 0;
    uint32_t nextId = 1;
    std::map<uint32_t, Pending> pending;
  };

private:
  void Accepted(int fd);
  static gboolean ReadCb(gint fd, GIOCondition condition, gpointer connection);
  void Read(Connection *conn, GIOCondition condition);
  void Answer(Connection *conn, uint32_t id, const std::string &text);
  void Close(Connection *conn);

  Responder *responder_;
  Transcript *transcript_;
  std::string path_;
  int listenFd_ = -1;
  std::unique_ptr<Acceptor> acceptor_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::function<void()> changed_;
};

} // namespace brenhost

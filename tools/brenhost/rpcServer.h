// The host's end of the RPC socket: answers what the guest sends, sends
// the console's commands to the guest and waits for their replies.  Or, with
// a virtual machine, the host's end of its virtio-serial port: QEMU's
// chardev socket, the same frames on a byte stream (rpcStream.h).
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <brentools/rpcStream.h>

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
  // Connects to QEMU's chardev socket at path (a server socket) and serves
  // the guest over it; while nothing listens there (QEMU not started yet,
  // or gone), tries again for up to ChardevWaitMs(), then says so and calls
  // gaveUp.  False (error set) for a path that can never be connected to.
  bool ConnectChardev(const std::string &path, std::function<void()> gaveUp, GError **error);
  // A socket guest is there once it connected; a guest behind QEMU's
  // chardev once it was heard from (QEMU takes the connection whether a
  // guest uses the port or not).
  bool GuestConnected() const;
  // Sends to the guest that connected last; false when none is connected.
  bool SendToGuest(const std::string &text, Done done);
  // called whenever a guest connects or goes
  void OnGuestChange(std::function<void()> changed) { changed_ = std::move(changed); }

  static constexpr guint kReplyTimeoutSeconds = 30;
  // 30 s; BRENHOST_TEST_CHARDEV_WAIT_MS (tests only) changes it
  static guint ChardevWaitMs();
  // a frame the guest's port takes no byte of for this long cuts the stream
  static constexpr int kStreamWriteTimeoutMs = 5000;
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
    bool stream = false; // the chardev
    bool heard = false;  // a frame came from the guest
    bool cut = false;    // a frame went out half: the stream is given up
    brentools::wire::StreamDecoder decoder;
  };

private:
  void Accepted(int fd);
  void AddConnection(int fd, bool stream);
  static gboolean ChardevRetryCb(gpointer self);
  void TryChardev();
  bool WriteFrame(Connection *conn, const brentools::wire::Frame &frame);
  // one frame read off a connection
  void Handle(Connection *conn, brentools::wire::Frame frame);
  void ReadStream(Connection *conn, GIOCondition condition);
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
  // the chardev, when connected to one
  std::string chardevPath_;
  std::function<void()> chardevGaveUp_;
  guint chardevRetryId_ = 0;
  guint chardevRetryMs_ = 0;
  gint64 chardevWaitUntil_ = 0; // monotonic µs; 0: not waiting
};

} // namespace brenhost

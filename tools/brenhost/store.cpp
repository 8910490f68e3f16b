// The store's HTTP server.
#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gunixsocketaddress.h>

#include "socketPath.h"
#include "storePath.h"

namespace brenhost {

// One response on its way, from the handler to "finished".
struct StoreServer::Transfer {
  StoreServer *server;
  SoupServerMessage *msg; // a reference, dropped at "finished"
  std::string method;
  std::string path;
  int status = 0;
  GBytes *body = nullptr; // the whole file
  uint64_t size = 0;      // what Content-Length announces
  uint64_t limit = 0;     // where the body really ends
  uint64_t queued = 0;    // handed to libsoup so far
  uint64_t sent = 0;      // of the file's bytes, written to the client
  bool bodyWritten = false; // libsoup wrote the body to its end
  bool file = false;      // the body is the file (not an error text)
  bool showsProgress = false; // its progress goes to the console
  unsigned progressStep = 0;  // in steps of kProgressStepPercent, of size
  bool progressShown = false;
  uint64_t slice = 0;     // per tick, when rate-limited
  guint tickId = 0;
};

// A connection libsoup serves, from the accept until it lets it go.
struct StoreServer::Connection {
  Connection(StoreServer *s, GObject *c, GSocket *sock, GSocketAddress *remote,
             const StoreOptions &o, ConnectionDeadline::OnClose onClose)
      : server(s), conn(c), remote(G_SOCKET_ADDRESS(g_object_ref(remote))),
        deadline(sock, {o.requestTimeoutSec, o.idleTimeoutSec, o.sendTimeoutSec},
                 std::move(onClose)) {}
  ~Connection() { g_object_unref(remote); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  StoreServer *server;
  GObject *conn;          // libsoup's, watched by a weak reference
  GSocketAddress *remote; // held, so that no other connection gets its address
  ConnectionDeadline deadline;
  // its slot was given back while libsoup still holds it (see OnClose)
  bool released = false;
};

namespace {

void FreeTransfer(gpointer data, GClosure *) {
  auto *t = static_cast<StoreServer::Transfer *>(data);
  g_clear_handle_id(&t->tickId, g_source_remove);
  g_clear_object(&t->msg);
  g_clear_pointer(&t->body, g_bytes_unref);
  delete t;
}

void QueueSlice(StoreServer::Transfer *t, uint64_t count) {
  SoupMessageBody *body = soup_server_message_get_response_body(t->msg);
  if (count > 0) {
    // the body takes its own reference
    g_autoptr(GBytes) slice = g_bytes_new_from_bytes(t->body, t->queued, count);
    soup_message_body_append_bytes(body, slice);
    t->queued += count;
  }
  if (t->queued >= t->limit) {
    soup_message_body_complete(body);
  }
}

gboolean TickCb(gpointer data) {
  auto *t = static_cast<StoreServer::Transfer *>(data);
  uint64_t count = std::min(t->slice, t->limit - t->queued);
  QueueSlice(t, count);
  soup_server_message_unpause(t->msg);
  if (t->queued >= t->limit) {
    t->tickId = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

} // namespace

StoreServer::StoreServer(Transcript *transcript) : transcript_(transcript) {}

StoreServer::~StoreServer() {
  // connections that libsoup lets go from here on are no business of ours
  for (auto &[remote, c] : connections_) {
    g_object_weak_unref(c->conn, ConnectionGoneCb, c.get());
  }
  connections_.clear();
  acceptor_.reset();
  if (listenFd_ >= 0) {
    close(listenFd_);
  }
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    // a response still on its way holds its message, and that its
    // connection; "finished" does not come for it any more
    std::set<Transfer *> live;
    live.swap(active_);
    for (Transfer *t : live) {
      g_clear_handle_id(&t->tickId, g_source_remove);
      // the last reference may free t (through FreeTransfer)
      g_clear_object(&t->msg);
    }
    g_clear_object(&server_);
    // connections still open close through the main context; let them
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  if (storeFd_ >= 0) {
    close(storeFd_);
  }
  g_clear_object(&idleListener_);
  if (idleListenerPeer_ >= 0) {
    close(idleListenerPeer_);
  }
  if (!options_.socketPath.empty()) {
    RemoveStaleSocket(options_.socketPath, nullptr);
  }
}

static void WroteHeadersCb(SoupServerMessage *msg, gpointer data) {
  static_cast<StoreServer::Transfer *>(data)->server->AnswerProgressed(msg);
}

static void WroteBodyDataCb(SoupServerMessage *msg, guint chunkSize, gpointer data) {
  auto *t = static_cast<StoreServer::Transfer *>(data);
  t->server->AnswerProgressed(msg);
  if (t->file) {
    t->sent += chunkSize;
    t->server->Progressed(*t);
  }
}

static void WroteBodyCb(SoupServerMessage *, gpointer data) {
  static_cast<StoreServer::Transfer *>(data)->bodyWritten = true;
}

static void FinishedCb(SoupServerMessage *, gpointer data) {
  auto *t = static_cast<StoreServer::Transfer *>(data);
  g_clear_handle_id(&t->tickId, g_source_remove);
  // what reached the client, not what was queued: a client that leaves
  // takes the rest of the queue with it
  bool complete = !t->file || (t->bodyWritten && t->sent >= t->size);
  t->server->Record(*t, complete);
  t->server->active_.erase(t);
  // breaks the cycle message -> handler -> transfer -> message
  g_clear_object(&t->msg);
}

bool StoreServer::Start(const StoreOptions &options, GError **error) {
  options_ = options;
  storeFd_ = open(options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (storeFd_ < 0) {
    int err = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "store folder %s: %s",
                options.dir.c_str(), g_strerror(err));
    return false;
  }
  server_ = soup_server_new("server-header", "brenhost-store", nullptr);
  soup_server_add_handler(server_, nullptr, HandleCb, this, nullptr);
  g_signal_connect(server_, "request-read", G_CALLBACK(RequestReadCb), this);
  g_signal_connect(server_, "request-finished", G_CALLBACK(RequestFinishedCb), this);
  if (!ListenIdle(error)) {
    return false;
  }
  // the host accepts, not libsoup: its listener retries a failed accept at
  // once, which spins when descriptors run out
  int port = 0;
  listenFd_ = options.socketPath.empty() ? ListenLoopback(options.port, &port, error)
                                         : ListenUnix(options.socketPath, SOCK_STREAM, error);
  if (listenFd_ < 0) {
    return false;
  }
  acceptor_ = std::make_unique<Acceptor>(
      listenFd_, kMaxConnections, [this](int c) { Accepted(c); }, [this] { return MakeRoom(); });
  url_ = options.socketPath.empty() ? "http://127.0.0.1:" + std::to_string(port) + "/"
                                    : std::string("http://localhost/");
  transcript_->StoreListening(url_, options.socketPath);
  return true;
}

bool StoreServer::ListenIdle(GError **error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    int err = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "socket pair: %s",
                g_strerror(err));
    return false;
  }
  idleListenerPeer_ = pair[1];
  idleListener_ = g_socket_new_from_fd(pair[0], error);
  if (idleListener_ == nullptr) {
    close(pair[0]);
    return false;
  }
  return soup_server_listen_socket(server_, idleListener_, static_cast<SoupServerListenOptions>(0),
                                   error) != FALSE;
}

void StoreServer::Accepted(int fd) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocket) sock = g_socket_new_from_fd(fd, &error);
  if (sock == nullptr) {
    close(fd);
    fprintf(stderr, "brenhost: store connection dropped: %s\n", error->message);
    acceptor_->Closed();
    return;
  }
  if (options_.socketPath.empty()) {
    // an answer goes as a header write and body writes: on a kept-alive
    // connection Nagle's algorithm would hold a small body back until the
    // client's delayed acknowledgement of the header, some 40 ms later
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  g_autoptr(GSocketConnection) conn = g_socket_connection_factory_create_connection(sock);
  g_autoptr(GSocketAddress) local = g_socket_get_local_address(sock, nullptr);
  g_autoptr(GSocketAddress) remote = g_socket_get_remote_address(sock, nullptr);
  if (remote == nullptr) {
    // a peer without a name still needs an address of its own to be told by
    remote = g_unix_socket_address_new_with_type("", 0, G_UNIX_SOCKET_ADDRESS_ANONYMOUS);
  }
  // known before libsoup takes it, as it may begin the first message at once
  auto onClose = [this, key = static_cast<GSocketAddress *>(remote)](const std::string &why, bool idle) {
    if (!why.empty()) {
      transcript_->Note("store connection closed: " + why);
    }
    auto it = connections_.find(key);
    if (idle && it != connections_.end() && !it->second->released) {
      it->second->released = true;
      acceptor_->Closed();
    }
  };
  auto owned =
      std::make_unique<Connection>(this, G_OBJECT(conn), sock, remote, options_, onClose);
  Connection *c = owned.get();
  connections_[remote] = std::move(owned);
  if (!soup_server_accept_iostream(server_, G_IO_STREAM(conn), local, remote, &error)) {
    fprintf(stderr, "brenhost: store connection dropped: %s\n", error->message);
    connections_.erase(remote);
    acceptor_->Closed();
    return;
  }
  // libsoup holds the connection while it serves it; when it lets it go the
  // slot is free again
  g_object_weak_ref(G_OBJECT(conn), ConnectionGoneCb, c);
}

void StoreServer::ConnectionGoneCb(gpointer data, GObject *) {
  auto *c = static_cast<Connection *>(data);
  StoreServer *self = c->server;
  bool released = c->released;
  self->connections_.erase(c->remote); // frees c
  if (!released) {
    self->acceptor_->Closed();
  }
}

ConnectionDeadline *StoreServer::DeadlineOf(SoupServerMessage *msg) {
  auto it = connections_.find(soup_server_message_get_remote_address(msg));
  return it != connections_.end() ? &it->second->deadline : nullptr;
}

void StoreServer::RequestReadCb(SoupServer *, SoupServerMessage *msg, gpointer self) {
  if (ConnectionDeadline *d = static_cast<StoreServer *>(self)->DeadlineOf(msg)) {
    d->RequestRead();
  }
}

// the answer has gone out whole; a kept-alive connection waits for the next
void StoreServer::RequestFinishedCb(SoupServer *, SoupServerMessage *msg, gpointer data) {
  auto *self = static_cast<StoreServer *>(data);
  if (ConnectionDeadline *d = self->DeadlineOf(msg)) {
    d->AnswerEnded();
    self->acceptor_->RoomMayBeMade();
  }
}

void StoreServer::AnswerProgressed(SoupServerMessage *msg) {
  if (ConnectionDeadline *d = DeadlineOf(msg)) {
    d->AnswerProgressed();
  }
}

bool StoreServer::MakeRoom() {
  ConnectionDeadline *longest = nullptr;
  for (auto &[remote, c] : connections_) {
    if (c->deadline.Evictable() &&
        (longest == nullptr || c->deadline.WaitingSince() < longest->WaitingSince())) {
      longest = &c->deadline;
    }
  }
  if (longest == nullptr) {
    return false; // every one is being answered
  }
  longest->Evict();
  return true;
}

void StoreServer::HandleCb(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                           gpointer self) {
  static_cast<StoreServer *>(self)->Handle(msg, path);
}

// the store's documents are small and many; the installer is what a person
// waits for
static bool IsStoreDocument(const std::string &path) {
  size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                      "metadata.json") == 0;
}

void StoreServer::Progressed(Transfer &t) {
  if (!t.showsProgress || t.size == 0) {
    return;
  }
  constexpr unsigned kSteps = 100 / kProgressStepPercent;
  auto step = static_cast<unsigned>(std::min<uint64_t>(t.sent, t.size) * kSteps / t.size);
  if (step <= t.progressStep) {
    return;
  }
  t.progressStep = step;
  if (!t.progressShown && step == kSteps) {
    // it went out in one write: its store line says all there is
    return;
  }
  t.progressShown = true;
  transcript_->Progress(&t, "downloading " + std::to_string(step * kProgressStepPercent) + "%");
}

void StoreServer::Record(const Transfer &t, bool complete) {
  if (t.progressShown) {
    transcript_->ProgressEnded(&t);
  }
  transcript_->StoreRequest(t.method, t.path, t.status, t.sent, complete);
}

// path: the request's path as libsoup decoded it, once; decoding it again
// would make "%2541" "A" and leave a name with '%' unservable
void StoreServer::Handle(SoupServerMessage *msg, const char *path) {
  ConnectionDeadline *deadline = DeadlineOf(msg);
  if (deadline != nullptr && deadline->Expired()) {
    // what libsoup parsed of a half request at the end of the stream: no
    // answer reaches anyone, and it spends no injected failure
    soup_server_message_set_status(msg, SOUP_STATUS_REQUEST_TIMEOUT, nullptr);
    return;
  }
  auto *t = new Transfer;
  t->server = this;
  t->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  t->method = soup_server_message_get_method(msg);
  t->path = path != nullptr ? path : "";
  g_signal_connect_data(msg, "finished", G_CALLBACK(FinishedCb), t, FreeTransfer,
                        static_cast<GConnectFlags>(0));
  g_signal_connect(msg, "wrote-headers", G_CALLBACK(WroteHeadersCb), t);
  g_signal_connect(msg, "wrote-body-data", G_CALLBACK(WroteBodyDataCb), t);
  g_signal_connect(msg, "wrote-body", G_CALLBACK(WroteBodyCb), t);
  active_.insert(t);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);

  auto fail = [&](int status, const char *why) {
    t->status = status;
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, why, strlen(why));
    t->queued = t->size = 0;
    t->file = false;
  };

  requests_++;
  if (requests_ <= options_.failFirst) {
    fail(SOUP_STATUS_INTERNAL_SERVER_ERROR, "injected failure\n");
    return;
  }
  if (t->method != "GET" && t->method != "HEAD") {
    fail(SOUP_STATUS_METHOD_NOT_ALLOWED, "only GET and HEAD\n");
    return;
  }
  std::optional<std::string> relative =
      path != nullptr ? StoreRelativePath(path) : std::nullopt;
  if (!relative) {
    fail(SOUP_STATUS_FORBIDDEN, "outside the store\n");
    return;
  }
  int fd = OpenBeneath(storeFd_, *relative);
  if (fd < 0) {
    int err = errno;
    if (err == EXDEV || err == ELOOP) {
      fail(SOUP_STATUS_FORBIDDEN, "outside the store\n");
    } else {
      fail(SOUP_STATUS_NOT_FOUND, "not found\n");
    }
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fail(SOUP_STATUS_NOT_FOUND, "not a file\n");
    return;
  }
  g_autoptr(GError) error = nullptr;
  GMappedFile *mapped = st.st_size > 0 ? g_mapped_file_new_from_fd(fd, FALSE, &error) : nullptr;
  close(fd);
  if (st.st_size > 0 && mapped == nullptr) {
    fail(SOUP_STATUS_INTERNAL_SERVER_ERROR, "cannot read\n");
    return;
  }
  t->body = mapped != nullptr ? g_mapped_file_get_bytes(mapped) : g_bytes_new(nullptr, 0);
  g_clear_pointer(&mapped, g_mapped_file_unref);
  t->size = g_bytes_get_size(t->body);
  t->limit = options_.truncateBytes ? std::min(*options_.truncateBytes, t->size) : t->size;
  t->status = SOUP_STATUS_OK;
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
  soup_message_headers_set_content_length(headers, static_cast<goffset>(t->size));
  if (t->limit < t->size) {
    // the client sees the connection end before the announced length
    soup_message_headers_replace(headers, "Connection", "close");
  }
  if (t->method == "HEAD") {
    // no body goes, so none can go missing
    t->queued = t->size;
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    return;
  }
  t->file = true;
  t->showsProgress = !IsStoreDocument(t->path);
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  if (options_.rateBytesPerSec == 0) {
    QueueSlice(t, t->limit);
    return;
  }
  t->slice = std::max<uint64_t>(1, options_.rateBytesPerSec * kTickMs / 1000);
  QueueSlice(t, std::min(t->slice, t->limit));
  if (t->queued < t->limit) {
    t->tickId = g_timeout_add(kTickMs, TickCb, t);
  }
}

} // namespace brenhost

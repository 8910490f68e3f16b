// The store's HTTP server.
#include "store.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
  uint64_t slice = 0;     // per tick, when rate-limited
  guint tickId = 0;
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

StoreServer::~StoreServer() {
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
  if (!options_.socketPath.empty()) {
    RemoveStaleSocket(options_.socketPath, nullptr);
  }
}

static void FinishedCb(SoupServerMessage *, gpointer data) {
  auto *t = static_cast<StoreServer::Transfer *>(data);
  g_clear_handle_id(&t->tickId, g_source_remove);
  bool complete = t->queued >= t->size;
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
  // the socket is made here for both kinds: soup_server_listen_local() of
  // libsoup 3.2 leaks the address it looks up
  int port = 0;
  int fd = options.socketPath.empty() ? ListenLoopback(options.port, &port, error)
                                      : ListenUnix(options.socketPath, SOCK_STREAM, error);
  if (fd < 0) {
    return false;
  }
  GSocket *sock = g_socket_new_from_fd(fd, error);
  if (sock == nullptr) {
    close(fd);
    return false;
  }
  gboolean ok =
      soup_server_listen_socket(server_, sock, static_cast<SoupServerListenOptions>(0), error);
  g_object_unref(sock);
  if (!ok) {
    return false;
  }
  url_ = options.socketPath.empty() ? "http://127.0.0.1:" + std::to_string(port) + "/"
                                    : std::string("http://localhost/");
  transcript_->StoreListening(url_, options.socketPath);
  return true;
}

void StoreServer::HandleCb(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *,
                           gpointer self) {
  static_cast<StoreServer *>(self)->Handle(msg);
}

void StoreServer::Record(const Transfer &t, bool complete) {
  transcript_->StoreRequest(t.method, t.path, t.status, t.queued, complete);
}

void StoreServer::Handle(SoupServerMessage *msg) {
  auto *t = new Transfer;
  t->server = this;
  t->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  t->method = soup_server_message_get_method(msg);
  t->path = g_uri_get_path(soup_server_message_get_uri(msg));
  g_signal_connect_data(msg, "finished", G_CALLBACK(FinishedCb), t, FreeTransfer,
                        static_cast<GConnectFlags>(0));
  active_.insert(t);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);

  auto fail = [&](int status, const char *why) {
    t->status = status;
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, why, strlen(why));
    t->queued = t->size = 0;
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
  g_autofree char *decoded = g_uri_unescape_string(t->path.c_str(), "/");
  std::optional<std::string> relative =
      decoded != nullptr ? StoreRelativePath(decoded) : std::nullopt;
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
    t->queued = t->size;
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    return;
  }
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

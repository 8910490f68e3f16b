// A main-loop source that fires when an event handle is signalled.
#include <brentools/brentools.h>

#include <unistd.h>

#include <wincompat/events.h>

namespace {

struct HandleSource {
  GSource source;
  HANDLE handle;
  int watchFd;
  gpointer watchTag;
  bool checkedOnce; // the state at attach time counts as a change
  bool fire;
};

gboolean HandleSourcePrepare(GSource *source, gint *timeout) {
  auto *self = reinterpret_cast<HandleSource *>(source);
  *timeout = -1;
  if (!self->checkedOnce) {
    self->checkedOnce = true;
    if (WinCompat_HandleIsSignalled(self->handle)) {
      self->fire = true;
    }
  }
  return self->fire;
}

gboolean HandleSourceCheck(GSource *source) {
  auto *self = reinterpret_cast<HandleSource *>(source);
  if ((g_source_query_unix_fd(source, self->watchTag) & G_IO_IN) != 0) {
    WinCompat_HandleWatchDrain(self->watchFd);
    // the state may have changed; it fires only while it is signalled
    if (WinCompat_HandleIsSignalled(self->handle)) {
      self->fire = true;
    }
  }
  return self->fire;
}

gboolean HandleSourceDispatch(GSource *source, GSourceFunc callback, gpointer data) {
  auto *self = reinterpret_cast<HandleSource *>(source);
  // GLib dispatches a source whose descriptor polled readable even when
  // check said no: a wake-up that left the event clear is no firing
  if (!self->fire) {
    return G_SOURCE_CONTINUE;
  }
  self->fire = false;
  if (callback == nullptr) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "BrenTools_NewHandleSource: source dispatched without a callback\n");
    return G_SOURCE_REMOVE;
  }
  return callback(data);
}

void HandleSourceFinalize(GSource *source) {
  auto *self = reinterpret_cast<HandleSource *>(source);
  close(self->watchFd);
}

GSourceFuncs gHandleSourceFuncs = {HandleSourcePrepare, HandleSourceCheck, HandleSourceDispatch,
                                   HandleSourceFinalize, nullptr, nullptr};

} // namespace

// NULL when the handle cannot be watched (not an event handle).  The handle
// stays the caller's and must outlive the source.
extern "C" GSource *BrenTools_NewHandleSource(HANDLE handle) {
  int fd = WinCompat_HandleWatchOpen(handle);
  if (fd < 0) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "BrenTools_NewHandleSource: cannot watch handle %p: error %u\n", handle,
          GetLastError());
    return nullptr;
  }
  GSource *source = g_source_new(&gHandleSourceFuncs, sizeof(HandleSource));
  auto *self = reinterpret_cast<HandleSource *>(source);
  self->handle = handle;
  self->watchFd = fd;
  self->watchTag = g_source_add_unix_fd(source, fd, G_IO_IN);
  self->checkedOnce = false;
  self->fire = false;
  g_source_set_name(source, "BrenToolsHandleSource");
  return source;
}

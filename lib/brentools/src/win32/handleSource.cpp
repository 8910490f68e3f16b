// A main-loop source that fires when an event handle is signalled.  On
// Windows GLib's loop waits on handles itself (WaitForMultipleObjects): the
// handle is the source's poll record.  A manual-reset event that stays set
// fires at every iteration, as a wait on it would return at once: the
// callback removes the source or resets the event.
#include <brentools/brentools.h>

#include <wincompat/events.h>

namespace {

struct HandleSource {
  GSource source;
  GPollFD poll;
};

gboolean HandleSourcePrepare(GSource * /*source*/, gint *timeout) {
  *timeout = -1;
  return FALSE;
}

gboolean HandleSourceCheck(GSource *source) {
  auto *self = reinterpret_cast<HandleSource *>(source);
  return (self->poll.revents & G_IO_IN) != 0;
}

gboolean HandleSourceDispatch(GSource *source, GSourceFunc callback, gpointer data) {
  auto *self = reinterpret_cast<HandleSource *>(source);
  self->poll.revents = 0;
  if (callback == nullptr) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "BrenTools_NewHandleSource: source dispatched without a callback\n");
    return G_SOURCE_REMOVE;
  }
  return callback(data);
}

GSourceFuncs gHandleSourceFuncs = {
    HandleSourcePrepare, HandleSourceCheck, HandleSourceDispatch, nullptr, nullptr, nullptr};

} // namespace

// NULL when the handle cannot be waited on.  The handle stays the caller's
// and must outlive the source.
extern "C" GSource *BrenTools_NewHandleSource(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "BrenTools_NewHandleSource: cannot watch handle %p: error %lu\n", handle,
          static_cast<unsigned long>(ERROR_INVALID_HANDLE));
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  GSource *source = g_source_new(&gHandleSourceFuncs, sizeof(HandleSource));
  auto *self = reinterpret_cast<HandleSource *>(source);
  self->poll.fd = reinterpret_cast<gintptr>(handle);
  self->poll.events = G_IO_IN;
  self->poll.revents = 0;
  g_source_add_poll(source, &self->poll);
  g_source_set_name(source, "BrenToolsHandleSource");
  return source;
}

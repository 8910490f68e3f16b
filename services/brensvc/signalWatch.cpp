// The stop signals, heard off the main loop.
#include "signalWatch.h"

#include <csignal>

#include <glib-unix.h>

namespace brensvc {

StopSourceIds AddStopSources(GSourceFunc onStop, GSourceFunc onHangUp, gpointer data) {
  StopSourceIds ids;
  ids.stop = g_unix_signal_add(SIGTERM, onStop, data);
  ids.interrupt = g_unix_signal_add(SIGINT, onStop, data);
  ids.hangUp = g_unix_signal_add(SIGHUP, onHangUp, data);
  return ids;
}

void SignalWatch::WatchStops() {
  for (int sig : {SIGTERM, SIGINT}) {
    // never destroyed: removing the last source of a signal would put its
    // default action back while the process still runs
    GSource *source = g_unix_signal_source_new(sig);
    g_source_set_callback(source, StopCb, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  // the context stays for the signal sources it holds, after the watch
  g_main_context_ref(context_);
}

// The signal sources lose their callback's target with the watch: a signal
// from then on finds a context nobody runs, and is caught all the same.
void SignalWatch::UnwatchStops() {}

} // namespace brensvc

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

SignalWatch::SignalWatch(std::function<void()> onStop, std::function<void()> onTick,
                         guint tickMs)
    : onStop_(std::move(onStop)), onTick_(std::move(onTick)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  for (int sig : {SIGTERM, SIGINT}) {
    // never destroyed: removing the last source of a signal would put its
    // default action back while the process still runs
    GSource *source = g_unix_signal_source_new(sig);
    g_source_set_callback(source, StopCb, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  if (tickMs > 0 && onTick_) {
    tick_ = g_timeout_source_new(tickMs);
    g_source_set_callback(tick_, TickCb, this, nullptr);
    g_source_attach(tick_, context_);
  }
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

SignalWatch::~SignalWatch() {
  g_main_loop_quit(loop_);
  thread_.join();
  if (tick_ != nullptr) {
    g_source_destroy(tick_);
    g_source_unref(tick_);
  }
  // the signal sources lose their callback's target with this object: a
  // signal from now on finds a context nobody runs, and is caught all the
  // same
  g_main_loop_unref(loop_);
  // context_ stays for the signal sources it holds
}

gboolean SignalWatch::StopCb(gpointer data) {
  static_cast<SignalWatch *>(data)->onStop_();
  return G_SOURCE_CONTINUE;
}

gboolean SignalWatch::TickCb(gpointer data) {
  static_cast<SignalWatch *>(data)->onTick_();
  return G_SOURCE_CONTINUE;
}

} // namespace brensvc

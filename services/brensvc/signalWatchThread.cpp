// The watch's own thread and main context, the same on both systems; what
// hears the stops is each system's (signalWatch.cpp, win32/signalWatch.cpp).
#include "signalWatch.h"

namespace brensvc {

SignalWatch::SignalWatch(std::function<void()> onStop, std::function<void()> onTick,
                         guint tickMs)
    : onStop_(std::move(onStop)), onTick_(std::move(onTick)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  WatchStops();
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
  UnwatchStops();
  g_main_loop_quit(loop_);
  thread_.join();
  if (tick_ != nullptr) {
    g_source_destroy(tick_);
    g_source_unref(tick_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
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

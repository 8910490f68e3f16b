// Hears SIGTERM and SIGINT on a thread of its own, so that a stop is heard
// even while the main loop waits for the host (a plug-in's synchronous send,
// the service's own asks), and ticks on that thread for what must go on
// during such a wait (systemd's watchdog).  The main loop still gets both
// signals through its own sources; this only lets the stop cut the wait.
#pragma once

#include <glib.h>

#include <functional>
#include <thread>

namespace brensvc {

// The main loop's sources for a stop and for a reread of the
// configuration: SIGTERM, SIGINT and SIGHUP on Linux; on Windows Ctrl-C,
// Ctrl-Break, the console's close and the service manager's stop, and no
// reread (hangUp 0).  They stay for the process (see Service::Run).
struct StopSourceIds {
  guint stop = 0;
  guint interrupt = 0;
  guint hangUp = 0;
};
StopSourceIds AddStopSources(GSourceFunc onStop, GSourceFunc onHangUp, gpointer data);

class SignalWatch {
public:
  // onStop: at every SIGTERM or SIGINT; onTick: every tickMs (0: never).
  // Both run on the watch's thread.
  SignalWatch(std::function<void()> onStop, std::function<void()> onTick, guint tickMs);
  // ends the thread; the signal sources stay for the process, so the
  // signals stay caught (see Service::Run)
  ~SignalWatch();
  SignalWatch(const SignalWatch &) = delete;
  SignalWatch &operator=(const SignalWatch &) = delete;

private:
  // each system's (signalWatch.cpp): how a stop reaches onStop_, set up
  // before the thread starts and undone first when the watch ends
  void WatchStops();
  void UnwatchStops();
  static gboolean StopCb(gpointer self);
  static gboolean TickCb(gpointer self);

  std::function<void()> onStop_;
  std::function<void()> onTick_;
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  GSource *tick_ = nullptr;
  std::thread thread_;
};

} // namespace brensvc

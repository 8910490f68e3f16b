// The stops of Windows: Ctrl-C, Ctrl-Break and the console's close in the
// console form, the manager's stop and shutdown in the service form.  Each
// reaches the main loop through a source of its own and, off the main loop,
// the watch's stop callback (so a stop cuts what the loop waits for on the
// host), as the stop signals do on Linux.
#include "../signalWatch.h"

#include <mutex>
#include <vector>

#include "serviceControl.h"

namespace brensvc {

namespace {

std::mutex gMutex;
// the main loop's stop sources, never destroyed (they stay for the process)
std::vector<GSource *> gStopSources;
// the watch's callback while a watch exists
std::function<void()> *gWatchStop = nullptr;
HANDLE gStopped = nullptr; // set once the service has stopped (MarkStopped)

gboolean StopSourceDispatch(GSource *source, GSourceFunc callback, gpointer data) {
  g_source_set_ready_time(source, -1);
  return callback != nullptr ? callback(data) : G_SOURCE_CONTINUE;
}

GSourceFuncs gStopFuncs = {nullptr, nullptr, StopSourceDispatch, nullptr, nullptr, nullptr};

BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
    RaiseStop();
    return TRUE;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    // the process ends when this returns: give the stop its time (the
    // system allows about five seconds)
    RaiseStop();
    if (gStopped != nullptr) {
      WaitForSingleObject(gStopped, 4500);
    }
    return TRUE;
  default:
    return FALSE;
  }
}

} // namespace

void RaiseStop() {
  std::lock_guard<std::mutex> lock(gMutex);
  for (GSource *source : gStopSources) {
    g_source_set_ready_time(source, 0); // wakes its main context
  }
  if (gWatchStop != nullptr) {
    (*gWatchStop)();
  }
}

void HandleConsoleStops() {
  if (gStopped == nullptr) {
    gStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

StopSourceIds AddStopSources(GSourceFunc onStop, GSourceFunc, gpointer data) {
  GSource *source = g_source_new(&gStopFuncs, sizeof(GSource));
  g_source_set_name(source, "brensvc stop");
  g_source_set_callback(source, onStop, data, nullptr);
  g_source_set_ready_time(source, -1);
  StopSourceIds ids;
  ids.stop = g_source_attach(source, nullptr);
  std::lock_guard<std::mutex> lock(gMutex);
  gStopSources.push_back(source);
  return ids;
}

void SignalWatch::WatchStops() {
  std::lock_guard<std::mutex> lock(gMutex);
  gWatchStop = &onStop_;
}

void SignalWatch::UnwatchStops() {
  std::lock_guard<std::mutex> lock(gMutex);
  gWatchStop = nullptr;
}

void MarkStopped() {
  if (gStopped != nullptr) {
    SetEvent(gStopped);
  }
}

} // namespace brensvc

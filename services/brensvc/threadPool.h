// The pool behind "tcs_prop_thread_pool": plug-in tasks on GLib worker
// threads, with a count of tasks not yet finished so that the main loop can
// wait for quiet moments (configuration reload, shutdown) without blocking.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

#include <brentools/plugin.h>

namespace brensvc {

class ThreadPool {
public:
  // mainContext receives the WhenIdle callbacks
  ThreadPool(GMainContext *mainContext, int maxThreads);
  ~ThreadPool(); // waits for what is still queued or running
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  // The record plug-ins read; submit finds this pool through the context's
  // service object.
  ToolsThreadPool *Record() { return &record_; }

  bool Submit(HostAppContext *ctx, ToolsTaskFunc task, gpointer data, GDestroyNotify dtor);
  // Later submits are refused (FALSE); what was queued still runs.
  void StopAccepting();
  // Runs done on the main context once no task is queued or running (at
  // once, when that is so now).  Call on the main context.
  void WhenIdle(std::function<void()> done);
  unsigned Pending() const;

  struct State;

private:
  ToolsThreadPool record_;
  std::shared_ptr<State> state_;
  GThreadPool *pool_ = nullptr;
};

} // namespace brensvc

// The pool behind "tcs_prop_thread_pool": plug-in tasks on GLib worker
// threads, with a count of tasks not yet finished so that the main loop can
// wait for quiet moments (configuration reload, shutdown) without blocking.
#pragma once

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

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
  // Runs on the main context each time the last task running has ended
  // (after the WhenIdle callbacks): what the service does once work is over.
  void OnDrained(std::function<void()> drained) { onDrained_ = std::move(drained); }
  unsigned Pending() const { return pending_.load(); }

private:
  struct Task {
    HostAppContext *ctx;
    ToolsTaskFunc func;
    gpointer data;
    GDestroyNotify dtor;
  };
  static void RunCb(gpointer token, gpointer self);
  static gboolean IdleCb(gpointer self);
  void RunOne();

  ToolsThreadPool record_;
  GThreadPool *pool_ = nullptr;
  // The tasks themselves go through this queue, not through GThreadPool's:
  // GLib's own locks are invisible to ThreadSanitizer, these are not.  Each
  // push to the GThreadPool stands for one task here.
  std::mutex mutex_;
  std::deque<Task> tasks_;
  std::atomic<unsigned> pending_{0};
  std::atomic<bool> accepting_{true};
  // woken by the worker that finishes the last task; main context only
  GSource *idleSource_ = nullptr;
  std::vector<std::function<void()>> idleWaiters_;
  std::function<void()> onDrained_;
};

} // namespace brensvc

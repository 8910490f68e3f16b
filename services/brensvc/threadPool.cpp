// The service's thread pool.
#include "threadPool.h"

#include "logging.h"
#include "serviceObject.h"

#include <brentools/brentools.h>

namespace brensvc {

namespace {

gboolean SubmitCb(HostAppContext *ctx, ToolsTaskFunc task, gpointer data, GDestroyNotify dtor) {
  if (ctx == nullptr || task == nullptr || ctx->serviceObject == nullptr ||
      !BRENSVC_IS_SERVICE_OBJECT(ctx->serviceObject)) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "thread pool: submit without a task or without the service's context\n");
    return FALSE;
  }
  ToolsThreadPool *record = nullptr;
  g_object_get(ctx->serviceObject, TOOLS_CORE_PROP_THREAD_POOL, &record, nullptr);
  if (record == nullptr || record->poolData == nullptr) {
    return FALSE;
  }
  return static_cast<ThreadPool *>(record->poolData)->Submit(ctx, task, data, dtor) ? TRUE
                                                                                      : FALSE;
}

// dispatches once per wake-up, then sleeps until the next
gboolean DispatchWake(GSource *source, GSourceFunc callback, gpointer data) {
  g_source_set_ready_time(source, -1);
  return callback(data);
}

GSourceFuncs gWakeFuncs = {nullptr, nullptr, DispatchWake, nullptr, nullptr, nullptr};

} // namespace

ThreadPool::ThreadPool(GMainContext *mainContext, int maxThreads) {
  record_.submit = SubmitCb;
  record_.poolData = this;
  idleSource_ = g_source_new(&gWakeFuncs, sizeof(GSource));
  g_source_set_name(idleSource_, "brensvc pool idle");
  g_source_set_callback(idleSource_, IdleCb, this, nullptr);
  g_source_set_ready_time(idleSource_, -1);
  g_source_attach(idleSource_, mainContext);
  g_autoptr(GError) error = nullptr;
  // not exclusive: threads come and go with the work.  A worker that ran
  // out of work ends after GLib's half second, instead of idling 15 s more
  // among GLib's unused threads (one wake-up more, its stack and arena
  // resident): a plug-in's next task is an hour away.
  g_thread_pool_set_max_unused_threads(0);
  pool_ = g_thread_pool_new(RunCb, this, maxThreads, FALSE, &error);
  if (pool_ == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "thread pool: cannot create: %s\n",
          error->message);
  }
}

ThreadPool::~ThreadPool() {
  StopAccepting();
  if (pool_ != nullptr) {
    g_thread_pool_free(pool_, FALSE, TRUE);
  }
  // no worker is left to wake it
  g_source_destroy(idleSource_);
  g_source_unref(idleSource_);
}

bool ThreadPool::Submit(HostAppContext *ctx, ToolsTaskFunc task, gpointer data,
                        GDestroyNotify dtor) {
  if (pool_ == nullptr || !accepting_.load()) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_INFO, "thread pool: task refused, the service stops\n");
    return false;
  }
  pending_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(Task{ctx, task, data, dtor});
  }
  g_autoptr(GError) error = nullptr;
  // a FALSE push still queues (only a new worker could not start), so the
  // task is accepted: the caller must not release what it will use
  if (!g_thread_pool_push(pool_, GINT_TO_POINTER(1), &error)) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "thread pool: no new worker (%s); the task waits for a free one\n", error->message);
  }
  return true;
}

void ThreadPool::RunCb(gpointer, gpointer self) {
  static_cast<ThreadPool *>(self)->RunOne();
}

void ThreadPool::RunOne() {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task = tasks_.front();
    tasks_.pop_front();
  }
  task.func(task.ctx, task.data);
  if (task.dtor != nullptr) {
    task.dtor(task.data);
  }
  // an idle worker ends soon after, maybe while the service exits
  BrenTools_ThreadTaskDone();
  // once the count is down, the main loop may free this pool: nothing of it
  // is read after the decrement
  GSource *wake = idleSource_;
  if (pending_.fetch_sub(1) == 1) {
    g_source_set_ready_time(wake, 0);
  }
}

gboolean ThreadPool::IdleCb(gpointer data) {
  auto *self = static_cast<ThreadPool *>(data);
  // a task submitted meanwhile keeps them waiting for its own end
  if (self->pending_.load() == 0) {
    std::vector<std::function<void()>> waiters;
    waiters.swap(self->idleWaiters_);
    for (auto &w : waiters) {
      w();
    }
    if (self->onDrained_ && self->pending_.load() == 0) {
      self->onDrained_();
    }
  }
  return G_SOURCE_CONTINUE;
}

void ThreadPool::StopAccepting() {
  accepting_.store(false);
}

void ThreadPool::WhenIdle(std::function<void()> done) {
  if (pending_.load() == 0) {
    done();
    return;
  }
  idleWaiters_.push_back(std::move(done));
}

} // namespace brensvc

// The service's thread pool.
#include "threadPool.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "logging.h"
#include "serviceObject.h"

namespace brensvc {

// Shared with the idle notifications on their way to the main context, which
// may still be queued there when the pool goes.
struct ThreadPool::State {
  GMainContext *mainContext;
  std::atomic<unsigned> pending{0};
  std::atomic<bool> accepting{true};
  std::vector<std::function<void()>> idleWaiters; // main context only
};

namespace {

struct Task {
  HostAppContext *ctx;
  ToolsTaskFunc func;
  gpointer data;
  GDestroyNotify dtor;
  std::shared_ptr<ThreadPool::State> state;
};

gboolean RunIdleWaitersCb(gpointer data) {
  auto &state = *static_cast<std::shared_ptr<ThreadPool::State> *>(data);
  // a task submitted meanwhile keeps them waiting for its own end
  if (state->pending.load() != 0) {
    return G_SOURCE_REMOVE;
  }
  std::vector<std::function<void()>> waiters;
  waiters.swap(state->idleWaiters);
  for (auto &w : waiters) {
    w();
  }
  return G_SOURCE_REMOVE;
}

void FreeStateRef(gpointer data) {
  delete static_cast<std::shared_ptr<ThreadPool::State> *>(data);
}

void RunTask(gpointer taskData, gpointer) {
  auto *task = static_cast<Task *>(taskData);
  task->func(task->ctx, task->data);
  if (task->dtor != nullptr) {
    task->dtor(task->data);
  }
  std::shared_ptr<ThreadPool::State> state = std::move(task->state);
  delete task;
  if (state->pending.fetch_sub(1) == 1) {
    g_main_context_invoke_full(state->mainContext, G_PRIORITY_DEFAULT, RunIdleWaitersCb,
                               new std::shared_ptr<ThreadPool::State>(state), FreeStateRef);
  }
}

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

} // namespace

ThreadPool::ThreadPool(GMainContext *mainContext, int maxThreads)
    : state_(std::make_shared<State>()) {
  state_->mainContext = mainContext;
  record_.submit = SubmitCb;
  record_.poolData = this;
  g_autoptr(GError) error = nullptr;
  // not exclusive: threads come and go with the work, none idles for long
  pool_ = g_thread_pool_new(RunTask, nullptr, maxThreads, FALSE, &error);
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
}

bool ThreadPool::Submit(HostAppContext *ctx, ToolsTaskFunc task, gpointer data,
                        GDestroyNotify dtor) {
  if (pool_ == nullptr || !state_->accepting.load()) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_INFO, "thread pool: task refused, the service stops\n");
    return false;
  }
  state_->pending.fetch_add(1);
  auto *t = new Task{ctx, task, data, dtor, state_};
  g_autoptr(GError) error = nullptr;
  // a FALSE push still queues the task (only a new worker could not start),
  // so it is accepted: the caller must not release what the task will use
  if (!g_thread_pool_push(pool_, t, &error)) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "thread pool: no new worker (%s); the task waits for a free one\n", error->message);
  }
  return true;
}

void ThreadPool::StopAccepting() {
  state_->accepting.store(false);
}

void ThreadPool::WhenIdle(std::function<void()> done) {
  if (state_->pending.load() == 0) {
    done();
    return;
  }
  state_->idleWaiters.push_back(std::move(done));
}

unsigned ThreadPool::Pending() const {
  return state_->pending.load();
}

} // namespace brensvc

// The plug-in test host: what the tools service gives the plug-in, made real
// enough for unit tests and fully under the test's control.
//
//  - the real lib/brentools, with a MemoryRpcChannel that is both the default
//    channel and appCtx->rpcChannel; its answers are scriptable, by default
//    an empty success reply, and the host-version query is answered from the
//    host-type setting (2, a Tarsk host, unless a test changes it);
//  - a GKeyFile configuration of the test's own;
//  - a GObject service object with the five service signals and the pointer
//    property "tcs_prop_thread_pool", whose pool's submit the test controls;
//  - LogCapture installed and cleared, fresh TempRoots, a GMainLoop on the
//    default main context, and helpers that step that context;
//  - a teardown that returns the plug-in's static state to all zero, so the
//    tests of one process stay independent and leak-free.
//
// One TestHost exists at a time.  Use the PluginTest fixture, or make a
// TestHost yourself and let it go at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib-object.h>

#include <brentools/brentools.h>
#include <brentools/plugin.h>
#include <brentools/rpcChannel.h>

#include "logCapture.h"
#include "tempRoots.h"

namespace pttest {

// What the pool's submit does with a task.
enum class PoolMode {
  Queue,       // accept and keep it; the test runs it with RunQueuedTask*() (the default)
  Refuse,      // submit returns FALSE
  RunOnWorker, // accept and start it at once on a new worker thread
  NoPool,      // "tcs_prop_thread_pool" reads as NULL
};

// One call of the pool's submit, as the plug-in made it.
struct SubmitCall {
  HostAppContext *ctx = nullptr;
  ToolsTaskFunc task = nullptr;
  gpointer data = nullptr;
  GDestroyNotify dtor = nullptr;
  bool accepted = false;
};

// The environment ToolsOnLoad sees.
struct LoadOptions {
  std::string containerName = "brensvc";
  gboolean inVirtualMachine = TRUE;
  int hostType = BRENCHECK_HOST_TYPE_TARSK;
  bool hostQueryFails = false; // the host-version query gets a failure reply
};

// A main-loop timer as armed now.
struct ArmedTimer {
  GSource *source = nullptr; // borrowed
  int32_t intervalMs = 0;    // as the plug-in recorded it (TimerSource.intervalMs)
  gint64 readyTimeUs = -1;   // g_source_get_ready_time: monotonic microseconds
  gint64 remainingMs = 0;    // readyTime minus now, rounded up
};

// What an inbound command's handler answered.
struct RpcReply {
  gboolean handlerResult = FALSE; // the handler's own return value
  bool replied = false;           // RpcChannel_SetRetVals was called
  bool ok = false;                // its success flag
  std::string text;               // its reply text
};

class TestHost {
public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost &) = delete;
  TestHost &operator=(const TestHost &) = delete;

  // the one host alive now, or nullptr
  static TestHost *Current();

  HostAppContext *Ctx() { return &ctx_; }
  GMainContext *MainContext() const; // g_main_loop_get_context(ctx->mainLoop), the default one
  GObject *ServiceObject() const { return ctx_.serviceObject; }
  const testsupport::TempRoots &Roots() const { return *roots_; }

  // --- RPC channel -------------------------------------------------------
  brentools::MemoryRpcChannel &Channel() { return *channel_; }
  // Every message sent so far, byte-exact, in order (the host-version query
  // of ToolsOnLoad included); ClearMessages() forgets them.
  std::vector<std::string> Messages() const;
  void ClearMessages();
  // A responder gets the first say on every message; std::nullopt hands the
  // message on to the scripted replies and then to the defaults.
  using Responder = std::function<std::optional<RpcResult>(const std::string &message)>;
  void SetResponder(Responder responder);
  // Answers messages whose command (the text up to the first blank or NUL,
  // or the whole text) equals command.  The latest script for a command wins.
  void SetReply(const std::string &command, RpcResult result);
  void ClearReplies();
  // the host-version query (BRENCHECK_VERSION_COMMAND): "VERSION TYPE"
  void SetHostType(int type);
  void SetHostQueryFails(bool fails);

  // --- configuration -----------------------------------------------------
  GKeyFile *Config() const { return ctx_.config; }
  void SetString(const char *group, const char *key, const char *value);
  void SetInteger(const char *group, const char *key, int value);
  void SetBoolean(const char *group, const char *key, bool value);
  void RemoveKey(const char *group, const char *key);
  // Replaces the whole file with keyFileText (same GKeyFile, as a reload
  // does); false when the text does not parse, the old contents then stay.
  bool ReplaceConfig(const std::string &keyFileText);

  // --- thread pool -------------------------------------------------------
  void SetPoolMode(PoolMode mode);
  PoolMode GetPoolMode() const;
  std::vector<SubmitCall> SubmitCalls() const; // every submit, accepted or not
  size_t QueuedCount() const;
  // Runs the oldest queued task (then its dtor) on the calling thread; false
  // when none is queued.
  bool RunQueuedTask();
  // Runs the oldest queued task on a new thread and steps the main context
  // until it has ended; false when none is queued or it did not end in time.
  bool RunQueuedTaskOnWorker(int timeoutMs = 10000);
  // Starts the oldest queued task on a new thread and returns at once.
  bool StartQueuedTaskOnWorker();
  // Steps the main context until every started worker has ended, then joins them.
  bool WaitForWorkers(int timeoutMs = 10000);
  size_t CompletedTasks() const { return completed_.load(); }

  // --- main loop ---------------------------------------------------------
  // Steps the main context until cond() holds; false when timeoutMs passed
  // first.  Wakes at least every few milliseconds, so a condition made true
  // by another thread is seen promptly.
  bool RunUntil(const std::function<bool()> &cond, int timeoutMs = 5000);
  // Dispatches whatever is ready now, without waiting.
  void DispatchPending();
  // Makes source ready now and steps the context until it has been
  // dispatched (it was destroyed or its ready time moved on); false on timeout.
  bool FireTimer(GSource *source, int timeoutMs = 1000);
  // gPluginData.versionTimer, when armed.
  std::optional<ArmedTimer> VersionTimer() const;
  bool FireVersionTimer(int timeoutMs = 1000);
  // any armed source
  static ArmedTimer Describe(GSource *source, int32_t intervalMs = 0);
  // A time no later than the main context's clock reading for the next
  // source armed from now on (the context caches its clock between
  // iterations): a sound lower bound for "armed at least N ms from now".
  gint64 LoopNow();

  // --- loading and the service's side of the registration ----------------
  // Sets the context as opts says and calls onLoad (the linked ToolsOnLoad
  // unless another is given, e.g. one found with dlsym).  A registration
  // that comes back is registered as the service would: its signal handlers
  // are connected to the service object and its commands kept for Rpc().
  // At teardown the host emits "tcs_shutdown" (unless EmitShutdown() was
  // called) and frees the registration's arrays; a test that dlopened a
  // module keeps it open until the host is gone.
  PluginRegistration *Load(const LoadOptions &opts = {}, ToolsOnLoadFunc onLoad = nullptr);
  PluginRegistration *Registration() const { return registration_; }
  // entries of the registration's tables (empty when not loaded)
  std::vector<RpcHandlerEntry> RpcEntries() const;
  std::vector<SignalHandlerEntry> SignalEntries() const;

  // Emit the service's signals on the service object.
  void EmitShutdown();
  std::vector<Capability> EmitCapabilities(gboolean set); // the array is freed here
  void EmitConfReload();
  void EmitReset();
  void EmitPantrelState(gboolean enabled);
  // Dispatches a registered command as the service would ("args" may be null).
  RpcReply Rpc(const std::string &command, const char *args = nullptr);

  // --- logs --------------------------------------------------------------
  // texts of the plug-in's domain, in order
  static std::vector<std::string> PluginLog();
  // lines of the plug-in's domain with this exact text (and level, when given)
  static size_t PluginLogCount(const std::string &text, int level = -1);

private:
  static gboolean Submit(HostAppContext *ctx, ToolsTaskFunc task, gpointer data,
                         GDestroyNotify dtor);
  std::optional<RpcResult> Answer(const std::string &message);
  void StartWorker(SubmitCall call);
  bool PopQueued(SubmitCall *call);
  void ResetPluginState();

  HostAppContext ctx_{};
  std::unique_ptr<testsupport::TempRoots> roots_;
  std::unique_ptr<brentools::MemoryRpcChannel> channel_;
  std::string containerName_;
  ToolsThreadPool pool_{};

  mutable std::mutex mutex_; // guards what pool threads and channel callers reach
  Responder responder_;
  std::vector<std::pair<std::string, RpcResult>> replies_;
  int hostType_ = BRENCHECK_HOST_TYPE_TARSK;
  bool hostQueryFails_ = false;
  PoolMode poolMode_ = PoolMode::Queue;
  std::vector<SubmitCall> submitCalls_;
  std::deque<SubmitCall> queued_;
  std::vector<std::thread> workers_;
  std::atomic<size_t> started_{0};
  std::atomic<size_t> completed_{0};

  PluginRegistration *registration_ = nullptr;
  bool shutdownEmitted_ = false;
};

// A fixture that gives each test a fresh host.
class PluginTest : public ::testing::Test {
protected:
  void SetUp() override { host_ = std::make_unique<TestHost>(); }
  void TearDown() override { host_.reset(); }
  TestHost &host() { return *host_; }

  std::unique_ptr<TestHost> host_;
};

// The log's copy of a host or store text, spelled out here rather than taken
// from the helper under test: a backslash doubled, the C escapes \b \f \n
// \r \t \v, three octal digits for the other control bytes; all else as is.
std::string LogEscaped(const std::string &text);
// a log record that ends with its only newline and holds no other control byte
bool IsOneLogLine(const std::string &text);

// UTF-16 helpers for event names and the like
std::u16string Wide(const std::string &utf8);
std::string Narrow(const char16_t *wide);

} // namespace pttest

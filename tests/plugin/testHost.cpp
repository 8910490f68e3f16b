/*
 * Plays the tools service inside a test process so that a plug-in can be loaded and driven without
 * the real one. Load runs the plug-in's entry point on a made-up application context and connects
 * the signal handlers it registered to a small GObject; the Emit methods and Rpc then call into
 * the plug-in. Its outgoing messages are answered by Answer, and its submitted tasks go to a queue
 * or to worker threads, depending on the pool mode. Timers and idles make progress when the test
 * pumps the main loop, mainly through RunUntil. One host may exist at a time.
 */
#include "testHost.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ptUpgradeInt.h"
#include "storeClient.h"

// The service object: the five signals of the tools service and the pool property.
typedef struct _PtTestService {
  // Must stay the first member: GObject and the casts in the property functions treat a pointer to
  // this struct as a GObject pointer.
  GObject parent;
  // Borrowed: points at the host's pool_, or is null while no pool is offered. The service object
  // does not free it.
  gpointer pool;
} PtTestService;

typedef struct _PtTestServiceClass {
  GObjectClass parent_class;
} PtTestServiceClass;

// Generates pt_test_service_get_type, which the TestHost constructor uses, and ties in the
// class_init and init functions below by their names.
G_DEFINE_TYPE(PtTestService, pt_test_service, G_TYPE_OBJECT)

enum { PROP_0, PROP_THREAD_POOL };

static void pt_test_service_set_property(GObject *object, guint id, const GValue *value,
                                         GParamSpec *pspec) {
  PtTestService *self = reinterpret_cast<PtTestService *>(object);
  if (id == PROP_THREAD_POOL) {
    self->pool = g_value_get_pointer(value);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void pt_test_service_get_property(GObject *object, guint id, GValue *value,
                                         GParamSpec *pspec) {
  PtTestService *self = reinterpret_cast<PtTestService *>(object);
  if (id == PROP_THREAD_POOL) {
    g_value_set_pointer(value, self->pool);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void pt_test_service_class_init(PtTestServiceClass *klass) {
  GObjectClass *object = G_OBJECT_CLASS(klass);
  object->set_property = pt_test_service_set_property;
  object->get_property = pt_test_service_get_property;
  // GObject wants property ids above zero, which is why the enum starts with an unused PROP_0.
  g_object_class_install_property(
      object, PROP_THREAD_POOL,
      g_param_spec_pointer(TOOLS_CORE_PROP_THREAD_POOL, "thread pool", "the service's pool",
                           G_PARAM_READWRITE));
  GType type = G_TYPE_FROM_CLASS(klass);
  // the generic marshaller is enough for a test host
  for (const char *name : {TOOLS_CORE_SIG_SHUTDOWN, TOOLS_CORE_SIG_CONF_RELOAD,
                           TOOLS_CORE_SIG_RESET}) {
    // The one argument is the application context, so emitters of these three signals must pass
    // &ctx_.
    g_signal_new(name, type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                 G_TYPE_POINTER);
  }
  // There is no accumulator, so with several handlers connected the emission yields what the last
  // one returned.
  g_signal_new(TOOLS_CORE_SIG_CAPABILITIES, type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
               nullptr, G_TYPE_POINTER, 2, G_TYPE_POINTER, G_TYPE_BOOLEAN);
  // Unlike the other signals, this one carries no context, just the new state.
  g_signal_new(TOOLS_CORE_SIG_PANTREL_STATE, type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
               nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
}

static void pt_test_service_init(PtTestService *self) {
  self->pool = nullptr;
}

namespace pttest {

namespace {

// Claimed by the constructor and given up as the destructor's last step. Submit finds its host
// here because the pool callback is passed no host pointer.
std::atomic<TestHost *> gCurrent{nullptr};

constexpr unsigned kHostVersion = 1;
constexpr int kTickMs = 5; // how often RunUntil looks at its condition at the latest

// The command ends at the first blank or NUL, so "cmd 1 2" gives "cmd"; with neither present the
// whole message is the command. The explicit length 2 keeps the NUL in the search set. The result
// points into message and must not outlive it.
std::string_view CommandOf(const std::string &message) {
  size_t end = message.find_first_of(std::string_view(" \0", 2));
  return std::string_view(message).substr(0, end);
}

// Does no work; a source with this callback exists to make a blocking loop iteration return.
gboolean KeepTicking(gpointer) {
  return G_SOURCE_CONTINUE;
}

// Frees the inner entry arrays first, since the outer array holds the only pointers used to reach
// them. Clearing the pointer at the end turns a second call into a no-op. The record itself is not
// freed.
void FreeRegistrationArrays(PluginRegistration *reg) {
  if (reg == nullptr || reg->registrations == nullptr) {
    return;
  }
  for (guint i = 0; i < reg->registrations->len; i++) {
    AppRegistration &app = g_array_index(reg->registrations, AppRegistration, i);
    if (app.entries != nullptr) {
      g_array_free(app.entries, TRUE);
      app.entries = nullptr;
    }
  }
  g_array_free(reg->registrations, TRUE);
  reg->registrations = nullptr;
}

} // namespace

TestHost::TestHost() {
  TestHost *expected = nullptr;
  // Succeeds only while no host is registered, so claiming the slot and checking it are one step.
  if (!gCurrent.compare_exchange_strong(expected, this)) {
    abort(); // two hosts at once would share the plug-in's one state record
  }
  // criticals are faults of the code under test; stop at once
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  // Cleared after installing, so that lines left by an earlier test do not enter this test's
  // counts.
  testsupport::LogCapture::Get().Install();
  testsupport::LogCapture::Get().Clear();
  roots_ = std::make_unique<testsupport::TempRoots>();

  channel_ = std::make_unique<brentools::MemoryRpcChannel>();
  // A message that nothing answers counts as a success with empty text, so tests need to set up
  // just the replies they care about. The lambda holds this, which is why the destructor drops the
  // channel.
  channel_->SetResponder([this](const std::string &message) {
    return Answer(message).value_or(RpcResult{true, std::string()});
  });
  BrenTools_SetDefaultChannel(channel_.get());

  pool_.submit = &TestHost::Submit;
  pool_.poolData = this;

  // containerName_ owns the text that ctx_ merely points at; whoever assigns the string must fetch
  // c_str() again, as Load does.
  containerName_ = "brensvc";
  ctx_.version = BRENTOOLS_APP_CONTEXT_VERSION;
  ctx_.containerName = containerName_.c_str();
  ctx_.isService = TRUE;
  ctx_.inVirtualMachine = TRUE;
  // A null context means the default one, the same that workers wake when they finish.
  ctx_.mainLoop = g_main_loop_new(nullptr, FALSE);
  ctx_.rpcChannel = channel_.get();
  ctx_.config = g_key_file_new();
  BrenTools_SetConfig(ctx_.config);
  ctx_.envp = nullptr;
  ctx_.serviceObject = G_OBJECT(g_object_new(pt_test_service_get_type(), nullptr));
  // Has to follow the creation of the service object, because it sets a property on it.
  SetPoolMode(PoolMode::Queue);
}

TestHost::~TestHost() {
  // Workers use ctx_ and the plug-in's data, so they get their chance to finish before anything is
  // torn down.
  WaitForWorkers();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // These tasks were accepted but never run. Their data still belongs to the pool, so it is
    // released without calling the task.
    for (SubmitCall &call : queued_) {
      if (call.dtor != nullptr) {
        call.dtor(call.data);
      }
    }
    queued_.clear();
  }
  // A loaded plug-in gets its shutdown signal once: here, unless the test has sent it already. The
  // service object and the registration must still be alive at this point.
  if (registration_ != nullptr && !shutdownEmitted_) {
    EmitShutdown();
  }
  // The linked plug-in's record is left to ResetPluginState, which frees its arrays in any case.
  if (registration_ != &gPluginRegistration) {
    FreeRegistrationArrays(registration_); // a module's own record
  }
  registration_ = nullptr;
  ResetPluginState();

  // The global channel and configuration are detached before the objects behind them are freed, so
  // they are not left dangling.
  BrenTools_SetDefaultChannel(nullptr);
  BrenTools_SetConfig(nullptr);
  g_object_unref(ctx_.serviceObject);
  g_key_file_free(ctx_.config);
  g_main_loop_unref(ctx_.mainLoop);
  channel_.reset();
  roots_.reset();
  // Comes last, so a new host cannot claim the slot while this one is still clearing shared state.
  gCurrent.store(nullptr);
}

// Brings the linked plug-in's static records back to what they are before
// a load, whatever the test left behind.
void TestHost::ResetPluginState() {
  PluginData &pd = gPluginData;
  // Destroying takes the source off its main context so it cannot fire again; the unref then gives
  // up the reference held by the record.
  if (pd.versionTimer.source != nullptr) {
    g_source_destroy(pd.versionTimer.source);
    g_source_unref(pd.versionTimer.source);
  }
  PTShutdownNotify(&pd.newVersionEvent);
  PTShutdownNotify(&pd.rebootEvent);
  g_clear_pointer(&pd.commandArgs, g_free);
  // idles and timers still waiting with the record as their data
  while (g_source_remove_by_user_data(&pd)) {
  }
  FreeRegistrationArrays(&gPluginRegistration);

  // The fields are overwritten only after the releases above, which still needed the old pointers.
  pd.appCtx = nullptr;
  pd.policy = 0;
  pd.versionStatus = 0;
  pd.firstCheckPending = 0;
  pd.resetPending = 0;
  pd.pantrelEnabled = 0;
  pd.featureEnabled = 0;
  pd.commandArgs = nullptr;
  pd.rebootEventName = nullptr;
  pd.rebootEvent = nullptr;
  pd.newVersionEventName = nullptr;
  pd.newVersionEvent = nullptr;
  pd.versionTimer.source = nullptr;
  pd.versionTimer.intervalMs = 0;
  pd.versionTimer.configuredMs = 0;
  pd.versionTimer.jitterPercent = 0;
  pd.versionTimer.mode = TIMER_STOP;
  PTTimerSrcReleaseJitter(); // the next load draws from a generator made afresh
  pd.checkState = 0;
  pd.trigger = 0;
  pd.flags = 0;
  pd.cancelRequested = 0;
  pd.registration = nullptr;
  powercycleChecked = 0;
  PTClient_SetStopping(FALSE); // a stop a test made must not cancel the next test's runs
  gPluginRegistration.registrations = nullptr;
  gPluginRegistration.reserved = nullptr;
  gPluginRegistration.privateData = nullptr;
}

TestHost *TestHost::Current() {
  return gCurrent.load();
}

GMainContext *TestHost::MainContext() const {
  return g_main_loop_get_context(ctx_.mainLoop);
}

// --- RPC channel -----------------------------------------------------------

std::vector<std::string> TestHost::Messages() const {
  return channel_->Messages();
}

void TestHost::ClearMessages() {
  channel_->ClearMessages();
}

void TestHost::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

// Appends instead of replacing. Answer searches from the newest entry, so a later reply for the
// same command hides the earlier one until ClearReplies.
void TestHost::SetReply(const std::string &command, RpcResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.emplace_back(command, std::move(result));
}

void TestHost::ClearReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.clear();
}

void TestHost::SetHostType(int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  hostType_ = type;
}

void TestHost::SetHostQueryFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  hostQueryFails_ = fails;
}

// Tries the responder first, then the fixed replies, then the built-in version query. An empty
// optional means nobody had an answer; the channel's lambda turns that into an empty success.
std::optional<RpcResult> TestHost::Answer(const std::string &message) {
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Working on a copy keeps the function alive even if the responder replaces itself through
    // SetResponder during the call.
    responder = responder_;
  }
  // outside the lock, so a responder may use the host
  if (responder) {
    std::optional<RpcResult> answer = responder(message);
    if (answer.has_value()) {
      return answer;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::string_view command = CommandOf(message);
  // Walks backwards so that the newest reply for a command wins.
  for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
    if (command == it->first) {
      return it->second;
    }
  }
  // Reached only if neither the responder nor a fixed reply took the command, so both can override
  // hostQueryFails_ and hostType_.
  if (command == BRENCHECK_VERSION_COMMAND) {
    if (hostQueryFails_) {
      return RpcResult{false, std::nullopt};
    }
    // Version, blank, type: with hostType_ 4 the text is "1 4".
    return RpcResult{true, std::to_string(kHostVersion) + " " + std::to_string(hostType_)};
  }
  return std::nullopt;
}

// --- configuration ---------------------------------------------------------

void TestHost::SetString(const char *group, const char *key, const char *value) {
  g_key_file_set_string(ctx_.config, group, key, value);
}

void TestHost::SetInteger(const char *group, const char *key, int value) {
  g_key_file_set_integer(ctx_.config, group, key, value);
}

void TestHost::SetBoolean(const char *group, const char *key, bool value) {
  g_key_file_set_boolean(ctx_.config, group, key, value ? TRUE : FALSE);
}

// The null error argument makes removing an absent key or group a quiet no-op.
void TestHost::RemoveKey(const char *group, const char *key) {
  g_key_file_remove_key(ctx_.config, group, key, nullptr);
}

// Parses into a scratch key file first, because loading discards the old contents even if the new
// text turns out bad. Text that does not parse thus leaves the settings as they were. The real
// load reuses the same GKeyFile, since ctx_ and BrenTools_SetConfig were both given that pointer.
bool TestHost::ReplaceConfig(const std::string &keyFileText) {
  GKeyFile *probe = g_key_file_new();
  gboolean parses = g_key_file_load_from_data(probe, keyFileText.data(), keyFileText.size(),
                                              G_KEY_FILE_NONE, nullptr);
  g_key_file_free(probe);
  if (!parses) {
    return false;
  }
  return g_key_file_load_from_data(ctx_.config, keyFileText.data(), keyFileText.size(),
                                   G_KEY_FILE_NONE, nullptr) != FALSE;
}

// --- thread pool -----------------------------------------------------------

void TestHost::SetPoolMode(PoolMode mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    poolMode_ = mode;
  }
  // Done after the lock is released: setting a property can run notify handlers, and one that
  // called back into the host would deadlock on mutex_.
  g_object_set(ctx_.serviceObject, TOOLS_CORE_PROP_THREAD_POOL,
               mode == PoolMode::NoPool ? nullptr : static_cast<gpointer>(&pool_), nullptr);
}

PoolMode TestHost::GetPoolMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return poolMode_;
}

// Records the call even when it is refused, so a test can see the attempt. Refuse mode or a null
// task gives FALSE, and then dtor is not called: the data stays with the caller. RunOnWorker
// starts a thread at once; otherwise the task waits in queued_ until the test runs it or the host
// is destroyed.
gboolean TestHost::Submit(HostAppContext *ctx, ToolsTaskFunc task, gpointer data,
                          GDestroyNotify dtor) {
  TestHost *self = Current();
  if (self == nullptr) {
    return FALSE;
  }
  SubmitCall call{ctx, task, data, dtor, false};
  std::lock_guard<std::mutex> lock(self->mutex_);
  call.accepted = self->poolMode_ != PoolMode::Refuse && task != nullptr;
  self->submitCalls_.push_back(call);
  if (!call.accepted) {
    return FALSE;
  }
  if (self->poolMode_ == PoolMode::RunOnWorker) {
    self->StartWorker(call);
  } else {
    self->queued_.push_back(call);
  }
  return TRUE;
}

// Returns a snapshot. The data pointers in it may already have been released by their dtor, so
// compare them but do not follow them blindly.
std::vector<SubmitCall> TestHost::SubmitCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return submitCalls_;
}

size_t TestHost::QueuedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size();
}

// Takes the oldest task and hands its data to the caller, who must call the dtor. The lock is gone
// on return, so the task may itself submit more work.
bool TestHost::PopQueued(SubmitCall *call) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queued_.empty()) {
    return false;
  }
  *call = queued_.front();
  queued_.pop_front();
  return true;
}

// called with mutex_ held
void TestHost::StartWorker(SubmitCall call) {
  // Counted before the thread exists, so WaitForWorkers cannot find the two counters equal while
  // this task is still to run.
  started_++;
  // The call is captured by value because the caller's copy may be gone before the thread reads
  // it.
  workers_.emplace_back([this, call] {
    call.task(call.ctx, call.data);
    if (call.dtor != nullptr) {
      call.dtor(call.data);
    }
    // Raised after the dtor, so equal counters also mean the task data has been released.
    completed_++;
    // Makes a blocked RunUntil look at its condition now instead of at the next tick.
    g_main_context_wakeup(nullptr);
  });
}

bool TestHost::RunQueuedTask() {
  SubmitCall call;
  if (!PopQueued(&call)) {
    return false;
  }
  // Both counters move here too, although no thread is involved, which keeps them comparable in
  // WaitForWorkers.
  started_++;
  call.task(call.ctx, call.data);
  if (call.dtor != nullptr) {
    call.dtor(call.data);
  }
  completed_++;
  return true;
}

bool TestHost::StartQueuedTaskOnWorker() {
  SubmitCall call;
  if (!PopQueued(&call)) {
    return false;
  }
  // Locked only after PopQueued has returned, since that takes the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  StartWorker(call);
  return true;
}

// False means either that nothing was queued or that the workers did not finish in time.
bool TestHost::RunQueuedTaskOnWorker(int timeoutMs) {
  return StartQueuedTaskOnWorker() && WaitForWorkers(timeoutMs);
}

bool TestHost::WaitForWorkers(int timeoutMs) {
  // Pumps the main loop while waiting, so idles that workers post are handled meanwhile. With 3
  // tasks started and 2 completed it keeps going until the third is counted.
  bool ended = RunUntil([this] { return completed_.load() == started_.load(); }, timeoutMs);
  if (!ended) {
    return false; // still running: joining would hang the test
  }
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(workers_);
  }
  // These threads have already counted themselves done, so each join waits for no more than their
  // last steps.
  for (std::thread &t : done) {
    t.join();
  }
  return true;
}

// --- main loop -------------------------------------------------------------

bool TestHost::RunUntil(const std::function<bool()> &cond, int timeoutMs) {
  GMainContext *context = MainContext();
  // The monotonic clock counts microseconds: 250 ms adds 250000. Widening before the
  // multiplication keeps large timeouts from overflowing an int.
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeoutMs) * 1000;
  // The iteration below blocks until some source is ready. The tick bounds that wait, so a change
  // made by another thread, or the deadline itself, is noticed on an otherwise idle loop.
  GSource *tick = g_timeout_source_new(kTickMs);
  g_source_set_callback(tick, KeepTicking, nullptr, nullptr);
  g_source_attach(tick, context);
  bool held = true;
  while (!cond()) {
    if (g_get_monotonic_time() >= deadline) {
      held = false;
      break;
    }
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return held;
}

void TestHost::DispatchPending() {
  GMainContext *context = MainContext();
  // bounded, so an idle that keeps itself alive cannot hang the test
  for (int i = 0; i < 1000 && g_main_context_pending(context); i++) {
    g_main_context_iteration(context, FALSE);
  }
}

bool TestHost::FireTimer(GSource *source, int timeoutMs) {
  if (source == nullptr || g_source_is_destroyed(source)) {
    return false;
  }
  g_source_ref(source); // its callback may drop the last other reference
  // Zero lies in the past, so the source is due on the next pass. Afterwards a one-shot timer is
  // destroyed and a repeating one has a new ready time; either is taken as the sign that it fired.
  g_source_set_ready_time(source, 0);
  bool fired = RunUntil(
      [source] { return g_source_is_destroyed(source) || g_source_get_ready_time(source) != 0; },
      timeoutMs);
  g_source_unref(source);
  return fired;
}

ArmedTimer TestHost::Describe(GSource *source, int32_t intervalMs) {
  ArmedTimer t;
  t.source = source;
  t.intervalMs = intervalMs;
  t.readyTimeUs = g_source_get_ready_time(source);
  // A negative ready time means none is set; remainingMs then keeps its default.
  if (t.readyTimeUs >= 0) {
    gint64 left = t.readyTimeUs - g_get_monotonic_time();
    // Rounds up to whole milliseconds: 1500 us left gives 2, 2000 us gives 2, and 1 us gives 1, so
    // 0 is kept for a timer that is due.
    t.remainingMs = left <= 0 ? 0 : (left + 999) / 1000;
  }
  return t;
}

// The clock is read before the pass, so the loop's own cached time cannot be earlier than the
// value returned.
gint64 TestHost::LoopNow() {
  gint64 now = g_get_monotonic_time();
  // a prepare pass makes the context read the clock afresh, at or after now
  g_main_context_pending(MainContext());
  return now;
}

// Empty both when no timer was made and when the record still refers to a destroyed one. The
// source in the result is borrowed, without a reference of its own.
std::optional<ArmedTimer> TestHost::VersionTimer() const {
  GSource *source = gPluginData.versionTimer.source;
  if (source == nullptr || g_source_is_destroyed(source)) {
    return std::nullopt;
  }
  return Describe(source, gPluginData.versionTimer.intervalMs);
}

bool TestHost::FireVersionTimer(int timeoutMs) {
  std::optional<ArmedTimer> t = VersionTimer();
  return t.has_value() && FireTimer(t->source, timeoutMs);
}

// --- loading and the service's side ---------------------------------------

PluginRegistration *TestHost::Load(const LoadOptions &opts, ToolsOnLoadFunc onLoad) {
  if (registration_ != nullptr) {
    ADD_FAILURE() << "the plug-in is loaded already";
    return nullptr;
  }
  containerName_ = opts.containerName;
  // Assigning the string may have moved its buffer, so the pointer is taken anew.
  ctx_.containerName = containerName_.c_str();
  ctx_.inVirtualMachine = opts.inVirtualMachine;
  SetHostType(opts.hostType);
  SetHostQueryFails(opts.hostQueryFails);
  PluginRegistration *reg = (onLoad != nullptr ? onLoad : ToolsOnLoad)(&ctx_);
  if (reg == nullptr) {
    return nullptr;
  }
  registration_ = reg;
  shutdownEmitted_ = false;
  // SignalEntries reads registration_, which therefore has to be set first.
  for (const SignalHandlerEntry &e : SignalEntries()) {
    g_signal_connect(ctx_.serviceObject, e.signalName, G_CALLBACK(e.handler), e.handlerData);
  }
  return reg;
}

// Flattens the two-level arrays into one list, skipping other kinds and registrations without
// entries. The entries are shallow copies, so strings and handler data still belong to the
// plug-in.
std::vector<RpcHandlerEntry> TestHost::RpcEntries() const {
  std::vector<RpcHandlerEntry> out;
  if (registration_ == nullptr || registration_->registrations == nullptr) {
    return out;
  }
  for (guint i = 0; i < registration_->registrations->len; i++) {
    const AppRegistration &app = g_array_index(registration_->registrations, AppRegistration, i);
    if (app.kind == APP_REGISTRATION_RPC && app.entries != nullptr) {
      for (guint j = 0; j < app.entries->len; j++) {
        out.push_back(g_array_index(app.entries, RpcHandlerEntry, j));
      }
    }
  }
  return out;
}

std::vector<SignalHandlerEntry> TestHost::SignalEntries() const {
  std::vector<SignalHandlerEntry> out;
  if (registration_ == nullptr || registration_->registrations == nullptr) {
    return out;
  }
  for (guint i = 0; i < registration_->registrations->len; i++) {
    const AppRegistration &app = g_array_index(registration_->registrations, AppRegistration, i);
    if (app.kind == APP_REGISTRATION_SIGNAL && app.entries != nullptr) {
      for (guint j = 0; j < app.entries->len; j++) {
        out.push_back(g_array_index(app.entries, SignalHandlerEntry, j));
      }
    }
  }
  return out;
}

void TestHost::EmitShutdown() {
  // Set before emitting, so the destructor does not send the signal a second time.
  shutdownEmitted_ = true;
  g_signal_emit_by_name(ctx_.serviceObject, TOOLS_CORE_SIG_SHUTDOWN, &ctx_);
}

std::vector<Capability> TestHost::EmitCapabilities(gboolean set) {
  GArray *caps = nullptr;
  // For a signal with a result, GLib expects the address for it after the regular arguments. It is
  // null if no handler supplied an array, which gives an empty list.
  g_signal_emit_by_name(ctx_.serviceObject, TOOLS_CORE_SIG_CAPABILITIES, &ctx_, set, &caps);
  std::vector<Capability> out;
  if (caps != nullptr) {
    for (guint i = 0; i < caps->len; i++) {
      out.push_back(g_array_index(caps, Capability, i));
    }
    // The emitter owns the returned array; its elements were copied out above.
    g_array_free(caps, TRUE);
  }
  return out;
}

void TestHost::EmitConfReload() {
  g_signal_emit_by_name(ctx_.serviceObject, TOOLS_CORE_SIG_CONF_RELOAD, &ctx_);
}

void TestHost::EmitReset() {
  g_signal_emit_by_name(ctx_.serviceObject, TOOLS_CORE_SIG_RESET, &ctx_);
}

void TestHost::EmitPantrelState(gboolean enabled) {
  g_signal_emit_by_name(ctx_.serviceObject, TOOLS_CORE_SIG_PANTREL_STATE, enabled);
}

// Calls the first handler whose name matches exactly, directly on the calling thread and without
// going through the channel. An unknown command fails the test and yields a default reply.
RpcReply TestHost::Rpc(const std::string &command, const char *args) {
  RpcReply reply;
  for (const RpcHandlerEntry &e : RpcEntries()) {
    if (command != e.command) {
      continue;
    }
    // Zeroed, so whatever the handler leaves untouched reads as no reply, not ok and no text.
    RpcRequest request{};
    request.name = e.command;
    request.args = args;
    request.argsSize = args != nullptr ? strlen(args) : 0;
    request.handlerData = e.handlerData;
    reply.handlerResult = e.handler(&request);
    reply.replied = request.replied != FALSE;
    reply.ok = request.resultOk != FALSE;
    if (request.result != nullptr) {
      // Uses the stated length, so a result containing NUL bytes is kept whole.
      reply.text.assign(request.result, request.resultLen);
    }
    free(request.result); // the service owns the reply text
    return reply;
  }
  ADD_FAILURE() << "no handler registered for " << command;
  return reply;
}

// --- logs ------------------------------------------------------------------

std::vector<std::string> TestHost::PluginLog() {
  return testsupport::LogCapture::Get().Texts(PT_LOG_DOMAIN);
}

size_t TestHost::PluginLogCount(const std::string &text, int level) {
  return testsupport::LogCapture::Get().Count(PT_LOG_DOMAIN, text, level);
}

// --- text ------------------------------------------------------------------

std::u16string Wide(const std::string &utf8) {
  glong n = 0;
  gunichar2 *w = g_utf8_to_utf16(utf8.c_str(), static_cast<glong>(utf8.size()), nullptr, &n,
                                 nullptr);
  std::u16string out;
  if (w != nullptr) {
    out.assign(reinterpret_cast<const char16_t *>(w), static_cast<size_t>(n));
    g_free(w);
  }
  return out;
}

std::string Narrow(const char16_t *wide) {
  if (wide == nullptr) {
    return std::string();
  }
  // The length -1 means up to the terminating zero, so wide must have one. Malformed UTF-16, such
  // as a lone surrogate, gives an empty string.
  gchar *s = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(wide), -1, nullptr, nullptr,
                             nullptr);
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// Named escapes come first, then octal for the remaining control bytes: a tab becomes \t, byte
// 0x1b becomes \033 and 0x7f becomes \177. Backslashes are doubled so that escapes cannot be
// confused with literal text; UTF-8 bytes pass unchanged.
std::string LogEscaped(const std::string &text) {
  static const std::pair<char, const char *> kNamed[] = {
      {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"},  {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
  std::string out;
  for (char ch : text) {
    const auto *named = std::find_if(std::begin(kNamed), std::end(kNamed),
                                     [ch](const auto &n) { return n.first == ch; });
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
    // below 0x20 without this cast.
    auto byte = static_cast<unsigned char>(ch);
    if (named != std::end(kNamed)) {
      out += named->second;
    } else if (byte < 0x20 || byte == 0x7f) {
      // Room for the backslash, three octal digits and the terminator.
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", byte);
      out += octal;
    } else {
      out += ch;
    }
  }
  return out;
}

// Accepts a newline solely as the last byte and requires it there: "a\n" passes, while "a\nb\n",
// "a" and the empty string do not. Other control bytes, tabs included, also fail.
bool IsOneLogLine(const std::string &text) {
  for (size_t i = 0; i < text.size(); i++) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 || byte == 0x7f) && !(byte == '\n' && i + 1 == text.size())) {
      return false;
    }
  }
  return !text.empty() && text.back() == '\n';
}

} // namespace pttest

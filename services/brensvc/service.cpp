// The service's start-up, host traffic and shutdown.
#include "service.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>

#include "config.h"
#include "hostLink.h"
#include "idleTrim.h"
#include "logging.h"
#include "managerNotify.h"
#include "pluginLoader.h"
#include "runReport.h"
#include "serviceObject.h"
#include "signalWatch.h"
#include "threadPool.h"

namespace brensvc {

namespace {
// two workers: plug-ins run one long task at a time, a second keeps a short
// one from waiting behind it
constexpr int kPoolThreads = 2;
} // namespace

int EndWithoutHost(const std::string &port, const std::string &socket) {
  const std::string text =
      "no host here: neither the virtio-serial port " + port + " nor the socket " + socket + " is there";
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE,
        "%s; the service ends (it starts when the port appears; --host-socket or --host-port names "
        "a host to wait for)\n",
        text.c_str());
  {
    RunReport report([](const std::string &status) { NotifyManager(status.c_str()); });
    report.SetStatus(text);
  }
  // READY, alone (systemd takes no READY=1 that comes with STOPPING=1): an
  // end before it would be a failed start
  NotifyManager("READY=1");
  // what was sent is read before this process goes (NotifyAccess=main)
  WaitManagerHeard();
  return 0;
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {}

Service::~Service() = default;

int Service::Run() {
  // what a run of an earlier boot handed to delayed removal goes first, then
  // what a killed run left behind
  File_RunDelayedUnlinks();
  File_RemoveTmpLeftovers();

  loop_ = g_main_loop_new(nullptr, FALSE);
  pool_ = std::make_unique<ThreadPool>(g_main_loop_get_context(loop_), kPoolThreads);
  // a run's libraries and buffers are not needed again for an hour
  pool_->OnDrained([] {
    TrimIdleMemory([](long rssKiB, size_t mappings) {
      g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
            "idle: resident memory %ld KiB after malloc_trim; paging out %zu file mappings\n",
            rssKiB, mappings);
    });
  });
  config_ = std::make_unique<ServiceConfig>(options_.configPath, options_.configNamed);
  config_->Load();
  ApplyLogSetting();

  ctx_.version = BRENTOOLS_APP_CONTEXT_VERSION;
  ctx_.containerName = options_.name.c_str();
  ctx_.isService = TRUE;
  ctx_.inVirtualMachine = FALSE;
  ctx_.mainLoop = loop_;
  ctx_.config = config_->KeyFile();
  BrenTools_SetConfig(ctx_.config);
  ctx_.envp = const_cast<const char **>(environ);
  ctx_.serviceObject = G_OBJECT(brensvc_service_object_new(pool_->Record()));
  // plug-ins report their state and runs from here on
  runReport_ = std::make_unique<RunReport>([](const std::string &status) { NotifyManager(status.c_str()); });
  runReport_->Attach();

  bool port = !options_.hostPort.empty();
  host_ = std::make_unique<HostLink>(
      port ? options_.hostPort : options_.hostSocket, g_main_loop_get_context(loop_),
      HostLink::Callbacks{
          [this](bool first, bool answered) { OnHostUp(first, answered); },
          [] {},
          [this](brentools::HostCommand command) { OnHostCommand(std::move(command)); }},
      port ? HostLink::Transport::Port : HostLink::Transport::Socket);
  if (options_.replyTimeoutMs != 0) {
    host_->SetReplyTimeout(std::chrono::milliseconds(options_.replyTimeoutMs));
  }
  // one channel object for the whole run, whether a host is there or not
  ctx_.rpcChannel = host_->Channel();
  BrenTools_SetDefaultChannel(host_->Channel());
  plugins_ = std::make_unique<PluginLoader>(&ctx_, &commands_);

  StopSourceIds stopIds = AddStopSources(SignalCb, HangUpCb, this);
  sigtermId_ = stopIds.stop;
  sigintId_ = stopIds.interrupt;
  sighupId_ = stopIds.hangUp;
  // keep-alives from the main loop itself, so a hung loop gets restarted
  guint watchdogMs = ManagerWatchdogMs();
  if (watchdogMs > 0) {
    watchdogId_ = g_timeout_add(watchdogMs, WatchdogCb, this);
  }
  // A stop is heard off the main loop too, so that it cuts what the loop
  // waits for on the host; and such a wait, bounded by the reply timeout,
  // is no hang: the watchdog is fed meanwhile.
  signalWatch_ = std::make_unique<SignalWatch>(
      [this] { host_->CutForStop(); },
      [this] {
        if (host_->WaitingOnHost()) {
          NotifyManager("WATCHDOG=1");
        }
      },
      watchdogMs);
  config_->Watch([this](std::function<void()> apply) { pool_->WhenIdle(std::move(apply)); },
                 [this] {
                   ApplyLogSetting();
                   EmitConfReload(ctx_.serviceObject, &ctx_);
                   ReportPolicy();
                 });

  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "%s starting: plugins %s, config %s, host %s\n",
        options_.name.c_str(), options_.pluginDir.c_str(), options_.configPath.c_str(),
        port ? options_.hostPort.c_str() : options_.hostSocket.c_str());
  // until the plug-ins are loaded, what the main loop asks the host (a
  // plug-in's ToolsOnLoad) ends with the host wait, so READY comes in time
  guint64 hostWaitMs = static_cast<guint64>(options_.hostWaitSeconds) * 1000;
  host_->BoundMainSends(std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(hostWaitMs));
  host_->Start();
  if (!plugins_->Loaded()) {
    // to the millisecond: a timer in whole seconds may fire up to one late
    hostWaitId_ = g_timeout_add(static_cast<guint>(MIN(hostWaitMs, G_MAXUINT)), HostWaitCb, this);
  }

  g_main_loop_run(loop_);

  // the loop ends only after tcs_shutdown; now release everything in the
  // reverse order of its making
  g_clear_handle_id(&hostWaitId_, g_source_remove);
  g_clear_handle_id(&sighupId_, g_source_remove);
  config_->StopWatching();
  signalWatch_.reset();
  host_->Stop();
  BrenTools_SetDefaultChannel(nullptr);
  ctx_.rpcChannel = nullptr;
  // what brenctl shows while no service runs
  runReport_->SetStatus("stopped");
  runReport_.reset(); // no plug-in task runs any more
  plugins_->Unload();
  plugins_.reset();
  host_.reset();
  g_clear_object(&ctx_.serviceObject);
  pool_.reset();
  BrenTools_SetConfig(nullptr);
  ctx_.config = nullptr;
  config_.reset();
  g_clear_handle_id(&watchdogId_, g_source_remove);
  // SIGTERM and SIGINT stay caught until the process ends: removing their
  // sources would put the default action back (GLib does so for the last
  // source of a signal), and a signal landing before SIG_IGN could take
  // effect would kill the process.  Their sources live as long as it does.
  g_clear_pointer(&loop_, g_main_loop_unref);
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "%s stopped\n", options_.name.c_str());
  return 0;
}

void Service::ApplyLogSetting() {
  bool fromConfig = BrenTools_ConfigGetBoolean(config_->KeyFile(), BRENSVC_CONFIG_LOG_GROUP,
                                               BRENSVC_CONFIG_LOG_DEBUG, FALSE) != FALSE;
  SetDebugLogging(options_.debug || fromConfig);
}

void Service::ReportPolicy() {
  g_autofree gchar *policy = BrenTools_ConfigGetString(config_->KeyFile(), BRENSVC_UPGRADE_GROUP,
                                                       BRENSVC_UPGRADE_POLICY_KEY, "");
  runReport_->SetPolicy(policy != nullptr ? policy : "");
}

void Service::LoadPlugins() {
  g_clear_handle_id(&hostWaitId_, g_source_remove);
  plugins_->LoadFolder(options_.pluginDir);
  host_->BoundMainSends(std::nullopt);
  // what explains a service that does nothing, with each idle status
  std::optional<std::string> whyNot = plugins_->WhyNotLoaded(BRENSVC_UPGRADE_PLUGIN_FILE);
  if (!whyNot) {
    whyNot = std::string("not installed (no " BRENSVC_UPGRADE_PLUGIN_FILE " in ") +
             EscapeForLog(options_.pluginDir) + ")";
  }
  runReport_->SetUpgradePlugin(whyNot->empty(), *whyNot);
  ReportPolicy();
  runReport_->SetStatus("idle; no check yet");
  NotifyManager("READY=1");
}

gboolean Service::HostWaitCb(gpointer data) {
  auto *self = static_cast<Service *>(data);
  self->hostWaitId_ = 0;
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE,
        "no host answered within %u s; loading plug-ins outside a virtual machine\n",
        self->options_.hostWaitSeconds);
  self->LoadPlugins();
  return G_SOURCE_REMOVE;
}

void Service::OnHostUp(bool first, bool answered) {
  if (answered && !ctx_.inVirtualMachine && plugins_->Loaded()) {
    // They stay: the host now gets their capabilities.  One that declined
    // outside a virtual machine comes in at the next start of the service.
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE,
          "a host answered after the plug-ins loaded outside a virtual machine; plug-ins that "
          "declined then load at the next start\n");
  }
  if (answered) {
    ctx_.inVirtualMachine = TRUE;
  } else {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "the host did not say who it is; not treated as a virtual machine\n");
  }
  if (stopping_) {
    return;
  }
  if (!plugins_->Loaded()) {
    LoadPlugins();
  } else if (!first) {
    // a host that comes back knows nothing of this guest
    EmitReset(ctx_.serviceObject, &ctx_);
  }
  // plug-ins hear whether the store is offered before they are asked for
  // their capabilities, so what they decide then sees the store as it is
  QueryPantrelState();
  SendCapabilities(TRUE);
}

void Service::QueryPantrelState() {
  char *reply = nullptr;
  size_t replyLen = 0;
  gboolean ok = RpcChannel_Send(host_->Channel(), BRENTOOLS_PANTREL_QUERY_COMMAND,
                                strlen(BRENTOOLS_PANTREL_QUERY_COMMAND), &reply, &replyLen);
  std::optional<bool> enabled;
  if (ok && reply != nullptr) {
    enabled = ParsePantrelState(reply);
  }
  if (enabled) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "the host's Pantrel is %s\n",
          *enabled ? "on" : "off");
    EmitPantrelState(ctx_.serviceObject, *enabled ? TRUE : FALSE);
    runReport_->SetStoreState(*enabled);
  } else {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "the host did not say whether its Pantrel is on: %s\n",
          reply != nullptr ? EscapeForLog(reply).c_str() : "(NULL)");
  }
  bren_free(reply);
}

void Service::SendCapabilities(gboolean set) {
  GArray *caps = EmitCapabilities(ctx_.serviceObject, &ctx_, set);
  std::optional<std::string> text = FormatCapabilities(caps);
  if (caps != nullptr) {
    g_array_free(caps, TRUE);
  }
  if (!text) {
    return;
  }
  if (!host_->Connected()) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "no host; capabilities not sent: %s\n",
          text->c_str());
    return;
  }
  char *reply = nullptr;
  size_t replyLen = 0;
  // the terminating NUL travels, as in the plug-ins' own updates
  gboolean ok = RpcChannel_Send(host_->Channel(), text->c_str(), text->size() + 1, &reply,
                                &replyLen);
  g_log(BRENSVC_LOG_DOMAIN, ok ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING,
        "capabilities %s: %s: reply: %s\n", ok ? "sent" : "not accepted", text->c_str(),
        reply != nullptr ? EscapeForLog(reply).c_str() : "(NULL)");
  bren_free(reply);
}

void Service::OnHostCommand(brentools::HostCommand command) {
  CommandReply reply = Dispatch(command.text);
  command.reply(reply.ok, reply.text);
}

CommandReply Service::Dispatch(const std::string &text) {
  if (stopping_) {
    return {false, BRENSVC_REPLY_STOPPING};
  }
  std::optional<ParsedCommand> command = ParseHostCommand(text);
  if (!command) {
    WarnMalformedCommand(text);
    return {false, BRENSVC_REPLY_MALFORMED};
  }
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "host command %s\n",
        EscapeForLog(command->name).c_str());
  if (command->name == BRENSVC_COMMAND_RESET) {
    if (command->args) {
      return {false, BRENSVC_REPLY_MALFORMED};
    }
    EmitReset(ctx_.serviceObject, &ctx_);
    SendCapabilities(TRUE);
    return {true, ""};
  }
  if (command->name == BRENSVC_COMMAND_PANTREL_STATE) {
    std::optional<bool> enabled = ParsePantrelState(command->args);
    if (!enabled) {
      g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "host command %s wants 1 or 0\n", BRENSVC_COMMAND_PANTREL_STATE);
      return {false, BRENSVC_REPLY_MALFORMED};
    }
    EmitPantrelState(ctx_.serviceObject, *enabled ? TRUE : FALSE);
    runReport_->SetStoreState(*enabled);
    return {true, ""};
  }
  const RpcHandlerEntry *entry = commands_.Find(command->name);
  if (entry == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_INFO, "host command %s is unknown\n",
          EscapeForLog(command->name).c_str());
    return {false, BRENSVC_REPLY_UNKNOWN};
  }
  return RunRpcHandler(*entry, *command);
}

gboolean Service::HangUpCb(gpointer data) {
  auto *self = static_cast<Service *>(data);
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "SIGHUP: rereading %s\n",
        self->options_.configPath.c_str());
  self->config_->Reload();
  return G_SOURCE_CONTINUE;
}

gboolean Service::WatchdogCb(gpointer) {
  NotifyManager("WATCHDOG=1");
  return G_SOURCE_CONTINUE;
}

gboolean Service::SignalCb(gpointer data) {
  static_cast<Service *>(data)->BeginShutdown();
  return G_SOURCE_CONTINUE;
}

// Capabilities with the set flag clear, so plug-ins switch off; then the
// pool runs dry while the loop still turns (a task may still reach the host
// or the loop); only then "tcs_shutdown", after which no plug-in code runs.
void Service::BeginShutdown() {
  if (stopping_) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "already stopping\n");
    return;
  }
  stopping_ = true;
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "stopping\n");
  NotifyManager("STOPPING=1");
  runReport_->SetStatus("stopping");
  g_clear_handle_id(&hostWaitId_, g_source_remove);
  config_->StopWatching();
  host_->BeginStop();
  SendCapabilities(FALSE);
  pool_->StopAccepting();
  if (pool_->Pending() > 0) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "waiting for %u plug-in task(s) to end\n",
          pool_->Pending());
  }
  pool_->WhenIdle([this] {
    EmitShutdown(ctx_.serviceObject, &ctx_);
    g_main_loop_quit(loop_);
  });
}

} // namespace brensvc

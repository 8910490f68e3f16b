// Entry of the plug-in: decides whether it may run in this process and
// machine, sets up its one state record and hands the service its
// registration of two commands and five signal handlers.
#include "ptUpgradeInt.h"

#include <cstring>

#include <wincompat/wintypes.h>

#define PT_CONTAINER_NAME "brensvc"

PluginData gPluginData;
PluginRegistration gPluginRegistration = {PT_LOG_DOMAIN, nullptr, nullptr, nullptr};

namespace {

// Made by ToolsOnLoad before it looks at the environment; handed to the
// service by InitPluginData, or freed when the load is refused.
GArray *gPreparedRegistrations = nullptr;

template <typename F>
gpointer HandlerOf(F *function) {
  return reinterpret_cast<gpointer>(function);
}

GArray *PTUpgradePrepareRegistrations(void) {
  RpcHandlerEntry rpcTable[] = {
      {"pantrelUpgrade.start", PTUpgradeStart, &gPluginData, nullptr, nullptr, nullptr},
      {"pantrelUpgrade.cancel", PTUpgradeCancel, &gPluginData, nullptr, nullptr, nullptr},
  };
  // the capabilities handler reaches PluginData through the registration
  SignalHandlerEntry signalTable[] = {
      {TOOLS_CORE_SIG_SHUTDOWN, HandlerOf(PTUpgradeShutdown), &gPluginData},
      {TOOLS_CORE_SIG_CAPABILITIES, HandlerOf(PTUpgradeCapabilities), &gPluginRegistration},
      {TOOLS_CORE_SIG_CONF_RELOAD, HandlerOf(PTUpgradeConfReload), &gPluginData},
      {TOOLS_CORE_SIG_RESET, HandlerOf(PTUpgradeReset), &gPluginData},
      {TOOLS_CORE_SIG_PANTREL_STATE, HandlerOf(PTUpgradePTStateChanged), &gPluginData},
  };
  AppRegistration regs[] = {
      {APP_REGISTRATION_RPC, BrenTools_WrapArray(rpcTable, sizeof rpcTable[0], G_N_ELEMENTS(rpcTable))},
      {APP_REGISTRATION_SIGNAL,
       BrenTools_WrapArray(signalTable, sizeof signalTable[0], G_N_ELEMENTS(signalTable))},
  };
  return BrenTools_WrapArray(regs, sizeof regs[0], G_N_ELEMENTS(regs));
}

void PTUpgradeFreeRegistrations(GArray **registrations) {
  if (*registrations == nullptr) {
    return;
  }
  for (guint i = 0; i < (*registrations)->len; i++) {
    AppRegistration &app = g_array_index(*registrations, AppRegistration, i);
    if (app.entries != nullptr) {
      g_array_free(app.entries, TRUE);
    }
  }
  g_array_free(*registrations, TRUE);
  *registrations = nullptr;
}

} // namespace

extern "C" PluginRegistration *ToolsOnLoad(HostAppContext *ctx) {
  gPreparedRegistrations = PTUpgradePrepareRegistrations();

  const char *container = ctx != nullptr ? ctx->containerName : nullptr;
  if (container == nullptr || strcmp(container, PT_CONTAINER_NAME) != 0) {
    PTInfo("Not running in brensvc daemon: container name='%s'.\n",
           container != nullptr ? container : "(null)");
    PTUpgradeFreeRegistrations(&gPreparedRegistrations);
    return nullptr;
  }
  if (!ctx->inVirtualMachine) {
    PTInfo("Not running in a Brennic VM.\n");
    PTUpgradeFreeRegistrations(&gPreparedRegistrations);
    return nullptr;
  }
  uint32_t version = 0; // not used: only the host type matters
  int hostType = 0;
  if (!BrenCheck_GetVersion(&version, &hostType) || hostType != BRENCHECK_HOST_TYPE_TARSK) {
    PTInfo("VM is not running on Tarsk host.\n");
    PTUpgradeFreeRegistrations(&gPreparedRegistrations);
    return nullptr;
  }
  InitPluginData(ctx);
  return &gPluginRegistration;
}

void InitPluginData(HostAppContext *ctx) {
  PluginData *pd = &gPluginData;
  PTDebug("Entering %s.\n", __func__);
  pd->appCtx = ctx;
  PTUpgradePolicyGetConfig(pd);

  pd->versionStatus = VERSION_UNDETERMINED;
  pd->firstCheckPending = 1;
  pd->resetPending = 0;
  pd->pantrelEnabled = 0;
  pd->featureEnabled = 0;
  pd->commandArgs = nullptr;

  pd->rebootEventName = WSTR("BrenToolsNeedReboot");
  PTInitNotify(ctx, pd->rebootEventName, &pd->rebootEvent);
  pd->newVersionEventName = WSTR("BrenToolsNewVersion");
  PTInitCreateNotify(pd->newVersionEventName, &pd->newVersionEvent);

  pd->versionTimer.source = nullptr;
  pd->versionTimer.intervalMs = 0;
  pd->versionTimer.configuredMs = 0;
  pd->versionTimer.jitterPercent = 0;
  pd->versionTimer.mode = TIMER_STOP;
  pd->checkState = CHECK_STOPPED;
  pd->trigger = TRIGGER_NONE;
  pd->flags = 0;
  pd->cancelRequested = 0;
  pd->registration = &gPluginRegistration;

  gPluginRegistration.privateData = pd;
  gPluginRegistration.registrations = gPreparedRegistrations;
  gPreparedRegistrations = nullptr; // the service's from now on
}

void PTUpgradeShutdown(GObject *, HostAppContext *, gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);
  PTDebug("Entering %s.\n", __func__);
  if (pd == nullptr) {
    return;
  }
  PTShutdownNotify(&pd->newVersionEvent);
  PTShutdownNotify(&pd->rebootEvent);
  PTTimerSrcReleaseJitter();
  // nulled too, so that nothing later frees or reads it again
  g_clear_pointer(&pd->commandArgs, g_free);
}

// The library's attach entry: no per-thread notifications are wanted, and
// all set-up waits for ToolsOnLoad.
__attribute__((constructor)) static void PTUpgradeProcessAttach(void) {
  DisableThreadLibraryCalls(nullptr);
}

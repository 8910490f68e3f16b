/* The check state: claiming a run and handing it to the service's pool,
 * switching the upgrade feature on and off while a run may be in flight,
 * and the service signals that drive the switch.
 *
 * No lock is taken: checkState moves only by sequentially consistent
 * compare-and-swap and exchange, and everything else the run and the main
 * loop share is ordered against those moves. */
#include "ptUpgradeInt.h"

#include <cstring>

#include "storeClient.h"

static const char *PTUpgradeOnOffText(gboolean on) {
  return on ? "enabled" : "deactivated";
}

/* Moves (feature clear, CHECK_NOT_STARTED) on to CHECK_STOPPED and does the
 * stop that goes with it.  Main loop only, so that the stop and any other
 * update of versionTimer or the new-version event never overlap, and so that
 * it can never land after a switch-on that the main loop made meanwhile. */
static void PTUpgradeCompleteStop(PluginData *pd) {
  if (pd->featureEnabled.load()) {
    return; /* switched on again before the stop was due: nothing to stop */
  }
  int32_t expected = CHECK_NOT_STARTED;
  if (pd->checkState.compare_exchange_strong(expected, CHECK_STOPPED)) {
    PTDebug("%s: Previous check state was not started; new check state is stopped.\n",
            "PTUpgradeExitCheckStateInProgress");
    PTUpgradeDeactivateCommon(pd);
  }
}

/* How a run that ends on the pool thread after the feature was switched off
 * reaches the main loop: one source of the main loop, made there before the
 * first run is submitted, which the end of a run only makes ready.  So the
 * pool thread allocates and releases nothing of GLib's, and the source can
 * never go away under it.  It lives, like PluginData, as long as the process
 * (and so does the service's main context it is attached to). */
typedef struct _PTRunEndSource {
  GSource base;
  PluginData *pd;
} PTRunEndSource;

static GSource *gRunEndSource = nullptr; /* one reference, never released */

static gboolean PTUpgradeRunEndDispatch(GSource *source, GSourceFunc, gpointer) {
  g_source_set_ready_time(source, -1); /* first, so an end made ready meanwhile is not lost */
  PTUpgradeCompleteStop(reinterpret_cast<PTRunEndSource *>(source)->pd);
  return G_SOURCE_CONTINUE;
}

static GSourceFuncs gRunEndFuncs = {nullptr, nullptr, PTUpgradeRunEndDispatch, nullptr, nullptr,
                                    nullptr};

/* Main loop, before a run is submitted: the run reads the pointer at its end. */
static void PTUpgradePrepareRunEnd(PluginData *pd) {
  if (gRunEndSource != nullptr) {
    return;
  }
  GSource *source = g_source_new(&gRunEndFuncs, sizeof(PTRunEndSource));
  reinterpret_cast<PTRunEndSource *>(source)->pd = pd;
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_ready_time(source, -1);
  g_source_attach(source, g_main_loop_get_context(pd->appCtx->mainLoop));
  gRunEndSource = source;
}

/* Gives the claim back.  A run that ends on the pool thread after the feature
 * was switched off does not stop the timer there: it leaves the state
 * CHECK_NOT_STARTED and hands the stop to the main loop, which re-checks the
 * feature before it stops anything.  PTUpgradeEnable completes a stop that
 * is still due before it switches on, so the stop always precedes the
 * switch-on's first-check timer, and exactly one stop follows each
 * deactivation that reaches CHECK_STOPPED. */
static void PTUpgradeReleaseCheckState(PluginData *pd, gboolean onMainLoop) {
  PTDebug("Entering %s.\n", "PTUpgradeExitCheckStateInProgress");
  pd->checkState.exchange(CHECK_NOT_STARTED);
  if (pd->featureEnabled.load()) {
    return;
  }
  if (onMainLoop) {
    PTUpgradeCompleteStop(pd);
  } else {
    /* made before the run was submitted, so it exists whenever a run ends */
    g_source_set_ready_time(gRunEndSource, 0); /* wakes the main loop */
  }
}

void PTUpgradeExitCheckStateInProgress(PluginData *pd) {
  PTUpgradeReleaseCheckState(pd, FALSE);
}

StartResult PTUpgradeCheckPantrel(PluginData *pd, const char *args, TriggerKind trigger,
                                  uint32_t flags) {
  PTDebug("Entering %s.\n", "PTUpgradeCheckPantrel");

  /* decided before the state, so it refuses even when stopped or busy */
  if (flags != CHECK_FLAG_VERSION && PTNotify_IsSet(pd->rebootEvent)) {
    BrenTools_Log(BRENTOOLS_LOG_HOST, G_LOG_LEVEL_MESSAGE, PT_LOG_DOMAIN,
                  "%s: A prior install/upgrade requires a system reboot\n",
                  "PTUpgradeCheckPantrel");
    BrenTools_Log(BRENTOOLS_LOG_GUEST, G_LOG_LEVEL_MESSAGE, PT_LOG_DOMAIN,
                  "A prior tools install/upgrade requires a guest reboot\n");
    return START_REFUSED;
  }

  int32_t found = CHECK_NOT_STARTED;
  if (!pd->checkState.compare_exchange_strong(found, CHECK_IN_PROGRESS)) {
    if (found == CHECK_STOPPED) {
      PTDebug("%s: Pantrel checking is stopped\n", "PTUpgradeCheckPantrel");
      return START_REFUSED;
    }
    PTDebug("%s: Pantrel checking is in progress, skipping\n", "PTUpgradeCheckPantrel");
    return START_BUSY;
  }

  /* claimed: what the run reads is written before it is submitted */
  pd->flags = static_cast<int32_t>(flags);
  pd->trigger = trigger;
  if (args != nullptr) {
    g_free(pd->commandArgs);
    pd->commandArgs = g_strdup(args);
  }

  PTUpgradePrepareRunEnd(pd);
  ToolsThreadPool *pool = nullptr;
  if (pd->appCtx->serviceObject != nullptr) {
    g_object_get(pd->appCtx->serviceObject, TOOLS_CORE_PROP_THREAD_POOL, &pool, NULL);
  }
  /* once submitted the run owns the fields; they are not touched again here */
  if (pool != nullptr && pool->submit != nullptr &&
      pool->submit(pd->appCtx, PTUpgradePantrelCheckTask, pd, nullptr)) {
    return START_OK;
  }

  PTWarning("%s: Failed to start Pantrel check task\n", "PTUpgradeCheckPantrel");
  g_clear_pointer(&pd->commandArgs, g_free);
  pd->trigger = 0;
  pd->flags = 0;
  PTUpgradeReleaseCheckState(pd, TRUE);
  return START_FAILED;
}

void PTUpgradeEnable(PluginData *pd) {
  PTDebug("Entering %s.\n", "PTUpgradeEnable");
  if (pd->featureEnabled.load()) {
    return;
  }
  /* a run that ended after the last switch-off has its stop done first, so
   * the stop cannot undo the first-check timer started below */
  PTUpgradeCompleteStop(pd);
  pd->featureEnabled = 1;

  int32_t found = CHECK_STOPPED;
  if (pd->checkState.compare_exchange_strong(found, CHECK_NOT_STARTED)) {
    PTDebug("%s: Previous check state was stopped; new check state is not started.\n",
            "PTUpgradeEnable");
    if (!pd->resetPending) {
      PTUpgradeStartFirstVersionCheckTimer(pd);
    }
  } else if (found == CHECK_IN_PROGRESS) {
    PTInfo("%s: Check state is in progress.\n", "PTUpgradeEnable");
  } else {
    PTInfo("%s: Check state is not started.\n", "PTUpgradeEnable");
  }
}

void PTUpgradeDeactivate(PluginData *pd) {
  PTDebug("Entering %s.\n", "PTUpgradeDeactivate");
  if (!pd->featureEnabled.load()) {
    return;
  }
  /* cleared before the swap: a run ending now sees it and hands the stop to
   * the main loop; that stop and the swap below both need CHECK_NOT_STARTED,
   * so only one of them happens */
  pd->featureEnabled = 0;

  int32_t found = CHECK_NOT_STARTED;
  if (pd->checkState.compare_exchange_strong(found, CHECK_STOPPED)) {
    PTDebug("%s: Previous check state was not started; new check state is stopped.\n",
            "PTUpgradeDeactivate");
    PTUpgradeDeactivateCommon(pd);
  } else if (found == CHECK_IN_PROGRESS) {
    PTInfo("%s: Check state is in progress.\n", "PTUpgradeDeactivate");
  } else {
    PTInfo("%s: Check state is stopped.\n", "PTUpgradeDeactivate");
  }
}

void PTUpgradeDeactivateCommon(PluginData *pd) {
  PTDebug("Entering %s.\n", "PTUpgradeDeactivateCommon");
  PTUpgradeSetVersionCheckTimer(pd, TIMER_STOP);
  PTNotify_Set(pd->newVersionEvent, FALSE);
}

gboolean PTUpgradePolicyGetConfig(PluginData *pd) {
  gchar *text = BrenTools_ConfigGetString(pd->appCtx->config, "pantrelupgrade", "policy", nullptr);
  UpgradePolicy policy = POLICY_MANUAL;
  if (text != nullptr) {
    if (strcmp(text, "off") == 0) {
      policy = POLICY_OFF;
    } else if (strcmp(text, "manual") == 0) {
      policy = POLICY_MANUAL;
    } else if (strcmp(text, "powercycle") == 0) {
      policy = POLICY_POWERCYCLE;
    } else {
      PTWarning("%s: Unrecognized policy %s using default\n", "PTUpgradePolicyGetConfig", text);
    }
  }
  g_free(text);
  pd->policy = policy;
  return policy != POLICY_OFF;
}

void PTUpgradeConfReload(GObject *, HostAppContext *, gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);
  PTDebug("Entering %s.\n", "PTUpgradeConfReload");

  gboolean wasOn = pd->policy != POLICY_OFF;
  gboolean isOn = PTUpgradePolicyGetConfig(pd);
  if (wasOn == isOn) {
    /* a first-check timer is never replaced by a reload */
    if (pd->featureEnabled.load() && !pd->firstCheckPending.load()) {
      PTUpgradeSetVersionCheckTimer(pd, TIMER_CONFIGURED);
    }
    return;
  }
  if (pd->pantrelEnabled) {
    if (isOn) {
      PTUpgradeSetCapabilities(pd, TRUE);
      PTUpgradeEnable(pd);
    } else {
      PTUpgradeDeactivate(pd);
      PTUpgradeSetCapabilities(pd, FALSE);
    }
    return;
  }
  PTDebug("%s: Pantrel upgrade feature is %s, Pantrel state is deactivated\n",
          "PTUpgradeConfReload", PTUpgradeOnOffText(isOn));
  PTUpgradeSetCapabilities(pd, isOn);
}

void PTUpgradePTStateChanged(GObject *, gboolean enabled, gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);
  PTDebug("Entering %s\n", "PTUpgradePTStateChanged");

  if (enabled == static_cast<gboolean>(pd->pantrelEnabled)) {
    return;
  }
  /* kept as signalled; a nonzero value that does not fit the byte stays "enabled" */
  pd->pantrelEnabled = (enabled >= 0 && enabled <= 0xFF) ? static_cast<uint8_t>(enabled) : 1;

  if (pd->policy == POLICY_OFF) {
    PTDebug("%s: Pantrel state is %s, Pantrel upgrade feature is %s\n", "PTUpgradePTStateChanged",
            PTUpgradeOnOffText(enabled), "deactivated");
    return;
  }
  if (enabled) {
    PTUpgradeEnable(pd);
  } else {
    PTUpgradeDeactivate(pd);
  }
}

void PTUpgradeReset(GObject *, HostAppContext *, gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);
  PTDebug("Entering %s.\n", "PTUpgradeReset");
  pd->resetPending = 1;
}

GArray *PTUpgradeCapabilities(GObject *, HostAppContext *, gboolean set, gpointer data) {
  PTDebug("Entering %s, set = %d.\n", "PTUpgradeCapabilities", set ? 1 : 0);
  PluginRegistration *reg = static_cast<PluginRegistration *>(data);
  PluginData *pd = static_cast<PluginData *>(reg->privateData);

  uint32_t value = 0;
  /* the set flag clear is the service stopping: a run under way ends as a
   * cancel does, its transfer at once */
  PTClient_SetStopping(!set);
  if (set) {
    pd->resetPending = 0;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, PTUpgradePostCapabilities, pd, nullptr);
    value = pd->policy != POLICY_OFF ? 1 : 0;
  } else {
    PTUpgradeDeactivate(pd);
  }
  Capability cap = {CAPABILITY_KIND_NEW, nullptr, PT_CAPABILITY_INDEX, value};
  return BrenTools_WrapArray(&cap, sizeof cap, 1);
}

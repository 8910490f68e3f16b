/* Scheduling of version checks: one main-loop timer, first a short random
 * delay after the feature comes on, then the configured "poll-interval".
 * The callbacks only start version-check-only runs. */
#include "ptUpgradeInt.h"

#define PT_POLL_INTERVAL_KEY "poll-interval"
#define PT_POLL_INTERVAL_DEFAULT 3600 /* seconds */
#define PT_POLL_INTERVAL_MIN 900      /* seconds */
/* the most seconds whose milliseconds still fit a signed 32-bit integer */
#define PT_TIMER_MAX_SECS 2147483u
#define PT_FIRST_CHECK_MIN 15 /* seconds, inclusive */
#define PT_FIRST_CHECK_MAX 60 /* seconds, exclusive */

static int32_t PTTimerSrcGetConfigInterval(HostAppContext *ctx, const char *key, int32_t defSecs,
                                           int32_t minSecs) {
  PTDebug("Entering %s.\n", "PTTimerSrcGetConfigInterval");
  gint secs = BrenTools_ConfigGetInteger(ctx->config, "pantrelupgrade", key, defSecs);
  /* the unsigned view also turns every negative value away */
  if (static_cast<uint32_t>(secs) > PT_TIMER_MAX_SECS || (secs != 0 && secs < minSecs)) {
    PTWarning("%s: Invalid %s.%s value. Using default %d secs.\n", "PTTimerSrcGetConfigInterval",
              "pantrelupgrade", key, defSecs);
    secs = defSecs;
  }
  return secs * 1000;
}

/* System tests cannot wait 15 to 60 s for every first check: they set
 * BRENTOOLS_TEST_FIRST_CHECK_MS (1 to 60000) in the service's environment to
 * fix the random delay.  Nothing else sets it. */
static int32_t PTTimerSrcTestOverrideMs(int32_t intervalMs) {
  const char *text = g_getenv("BRENTOOLS_TEST_FIRST_CHECK_MS");
  if (text == nullptr) {
    return intervalMs;
  }
  gchar *end = nullptr;
  guint64 ms = g_ascii_strtoull(text, &end, 10);
  if (end == text || *end != '\0' || ms < 1 || ms > 60000) {
    return intervalMs;
  }
  return static_cast<int32_t>(ms);
}

/* drops the recorded source, if any, and the record's reference to it */
static void PTTimerSrcRelease(TimerSource *timer) {
  if (timer->source != nullptr) {
    g_source_destroy(timer->source);
    g_source_unref(timer->source);
    timer->source = nullptr;
    timer->intervalMs = 0;
  }
}

static void PTTimerSrcStop(TimerSource *timer) {
  PTDebug("Entering %s.\n", "PTTimerSrcStop");
  PTTimerSrcRelease(timer);
}

/* Main loop only: every update of the one TimerSource runs there, so no two
 * of them overlap. */
void PTTimerSrcUpdate(TimerSource *timer, HostAppContext *ctx, const char *key, int32_t bound1,
                      int32_t bound2, GSourceFunc callback, gpointer data, TimerMode mode) {
  PTDebug("Entering %s.\n", "PTTimerSrcUpdate");

  int32_t intervalMs = 0;
  switch (mode) {
  case TIMER_STOP:
    intervalMs = 0;
    break;
  case TIMER_CONFIGURED:
    intervalMs = PTTimerSrcGetConfigInterval(ctx, key, bound1, bound2);
    break;
  case TIMER_RANDOM: {
    GRand *rand = g_rand_new();
    intervalMs = g_rand_int_range(rand, bound2 * 1000, bound1 * 1000);
    g_rand_free(rand);
    intervalMs = PTTimerSrcTestOverrideMs(intervalMs);
    break;
  }
  default:
    Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
  }

  if (timer->source != nullptr) {
    if (timer->intervalMs == intervalMs) {
      return; /* same interval: the running timer keeps its elapsed time */
    }
    PTTimerSrcStop(timer);
  }

  const char *keyText = key != nullptr ? key : "(NULL)";
  if (intervalMs <= 0) {
    PTDebug("%s: Stopped timer %s.\n", "PTTimerSrcUpdate", keyText);
    return;
  }

  timer->intervalMs = intervalMs;
  PTInfo("%s: Set timer to %u secs.\n", "PTTimerSrcStart",
         static_cast<unsigned>(intervalMs / 1000));
  timer->source = g_timeout_source_new(static_cast<guint>(intervalMs));
  g_source_set_callback(timer->source, callback, data, nullptr);
  g_source_attach(timer->source, g_main_loop_get_context(ctx->mainLoop));
  PTDebug("%s: Started timer %s interval %u secs.\n", "PTTimerSrcUpdate", keyText,
          static_cast<unsigned>(intervalMs / 1000));
}

void PTUpgradeSetVersionCheckTimer(PluginData *pd, TimerMode mode) {
  PTDebug("Entering %s.\n", "PTUpgradeSetVersionCheckTimer");
  PTTimerSrcUpdate(&pd->versionTimer, pd->appCtx, PT_POLL_INTERVAL_KEY, PT_POLL_INTERVAL_DEFAULT,
                   PT_POLL_INTERVAL_MIN, PTUpgradeVersionCheckTimerCB, pd, mode);
}

void PTUpgradeStartFirstVersionCheckTimer(PluginData *pd) {
  PTDebug("Entering %s.\n", "PTUpgradeStartFirstVersionCheckTimer");
  pd->firstCheckPending = 1;
  PTTimerSrcUpdate(&pd->versionTimer, pd->appCtx, nullptr, PT_FIRST_CHECK_MAX, PT_FIRST_CHECK_MIN,
                   PTUpgradeFirstVersionCheckTimerCB, pd, TIMER_RANDOM);
}

/* A refused start ends the schedule: the expiring source goes (its callback
 * returns FALSE), and the record must not keep it, or a later update with the
 * same interval would take the dead source for a running one. */
static void PTUpgradeForgetVersionTimer(PluginData *pd) {
  PTTimerSrcRelease(&pd->versionTimer);
}

gboolean PTUpgradeFirstVersionCheckTimerCB(gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);
  PTDebug("Entering %s.\n", "PTUpgradeFirstVersionCheckTimerCB");

  if (PTUpgradeCheckPantrel(pd, nullptr, TRIGGER_TIMER, CHECK_FLAG_VERSION) == START_REFUSED) {
    PTDebug("%s: Stop tools version check from Pantrel.\n", "PTUpgradeFirstVersionCheckTimerCB");
    PTUpgradeForgetVersionTimer(pd);
    return FALSE;
  }
  /* started, busy or not submitted: the periodic timer takes this one's place */
  PTUpgradeSetVersionCheckTimer(pd, TIMER_CONFIGURED);
  return FALSE;
}

gboolean PTUpgradeVersionCheckTimerCB(gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);
  PTDebug("Entering %s.\n", "PTUpgradeVersionCheckTimerCB");

  if (PTUpgradeCheckPantrel(pd, nullptr, TRIGGER_TIMER, CHECK_FLAG_VERSION) == START_REFUSED) {
    PTDebug("%s: Stop tools version check from Pantrel.\n", "PTUpgradeVersionCheckTimerCB");
    PTUpgradeForgetVersionTimer(pd);
    return FALSE;
  }
  return TRUE;
}

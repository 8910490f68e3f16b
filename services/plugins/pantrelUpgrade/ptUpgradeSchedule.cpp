/* Scheduling of version checks: one main-loop timer, first a short random
 * delay after the feature comes on, then the configured "poll-interval",
 * moved by "poll-jitter" when that is set.  The callbacks only start
 * version-check-only runs. */
#include "ptUpgradeInt.h"

#include <brentools/runStatus.h>

#define PT_POLL_INTERVAL_KEY "poll-interval"
#define PT_POLL_INTERVAL_DEFAULT 3600 /* seconds */
#define PT_POLL_INTERVAL_MIN 900      /* seconds */
#define PT_POLL_JITTER_KEY "poll-jitter"
#define PT_POLL_JITTER_MAX 50 /* percent */
/* the most seconds whose milliseconds still fit a signed 32-bit integer */
#define PT_TIMER_MAX_SECS 2147483u
#define PT_TIMER_MAX_MS (PT_TIMER_MAX_SECS * 1000u)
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

/* "poll-jitter": whole percent, 0 to 50.  Read as text, so that trailing
 * junk ("10 %", "10x") is refused rather than read as its leading number. */
static int32_t PTTimerSrcGetConfigJitter(HostAppContext *ctx) {
  gchar *text = BrenTools_ConfigGetString(ctx->config, "pantrelupgrade", PT_POLL_JITTER_KEY,
                                          nullptr);
  if (text == nullptr) {
    return 0;
  }
  guint64 percent = 0;
  if (!g_ascii_string_to_unsigned(text, 10, 0, PT_POLL_JITTER_MAX, &percent, nullptr)) {
    PTWarning("%s: Invalid %s.%s value \"%s\". Using default %d%%.\n",
              "PTTimerSrcGetConfigJitter", "pantrelupgrade", PT_POLL_JITTER_KEY,
              PTLogText(text).c_str(), 0);
    percent = 0;
  }
  g_free(text);
  return static_cast<int32_t>(percent);
}

/* Test seams, set in the service's environment by tests and benchmarks
 * only: BRENTOOLS_TEST_FIRST_CHECK_MS (1 to 60000) fixes the random delay of
 * the first check, which tests cannot wait 15 to 60 s for, and
 * BRENTOOLS_TEST_POLL_INTERVAL_MS (1 to 2147483000) puts a short periodic
 * interval in place of a nonzero "poll-interval", "poll-jitter" still
 * applying.  Nothing else sets them. */
static int32_t PTTimerSrcTestOverrideMs(const char *variable, int32_t intervalMs, guint64 maxMs) {
  const char *text = g_getenv(variable);
  if (text == nullptr) {
    return intervalMs;
  }
  guint64 ms = 0;
  if (!g_ascii_string_to_unsigned(text, 10, 1, maxMs, &ms, nullptr)) {
    return intervalMs;
  }
  return static_cast<int32_t>(ms);
}

/* The generator of the jitter: seeded once per process from the system's
 * random source, never from the clock, since a fleet started together
 * starts in the same second.  Main loop only, like every arming.  Tests make
 * its draws repeatable with BRENTOOLS_TEST_JITTER_SEED (a 32-bit number),
 * read when it is made; nothing else sets it. */
static GRand *gJitterRand = nullptr;

static GRand *PTTimerSrcJitterRand(void) {
  if (gJitterRand == nullptr) {
    const char *seedText = g_getenv("BRENTOOLS_TEST_JITTER_SEED");
    guint64 seed = 0;
    if (seedText != nullptr &&
        g_ascii_string_to_unsigned(seedText, 10, 0, G_MAXUINT32, &seed, nullptr)) {
      gJitterRand = g_rand_new_with_seed(static_cast<guint32>(seed));
    } else {
      gJitterRand = g_rand_new();
    }
  }
  return gJitterRand;
}

void PTTimerSrcReleaseJitter(void) {
  g_clear_pointer(&gJitterRand, g_rand_free);
}

int32_t PTTimerSrcJitterMs(int32_t intervalMs, int32_t jitterPercent, GRand *rand) {
  if (intervalMs <= 0 || jitterPercent <= 0) {
    return intervalMs;
  }
  /* at most half of a 32-bit interval: 2 * spread + 1 still fits a gint32 */
  gint64 spread = static_cast<gint64>(intervalMs) * MIN(jitterPercent, PT_POLL_JITTER_MAX) / 100;
  /* Three quarters of one draw and a quarter of another: still within the
   * spread, but thinner towards its edges than a single flat draw.  A guest
   * keeps its period while its timer runs, so the fleet's k-th checks lie
   * at k times the periods; with a flat density the bands of the k-th and
   * (k+1)-th checks pile up where they begin to overlap (at 10 %, 1.55 times
   * the mean load six hours after a mass start), with thin edges they do not. */
  auto draw = [&] {
    return -spread + g_rand_int_range(rand, 0, static_cast<gint32>(2 * spread + 1));
  };
  gint64 wide = draw();
  gint64 narrow = draw();
  gint64 drawn = intervalMs + (3 * wide + narrow) / 4;
  return static_cast<int32_t>(MIN(drawn, static_cast<gint64>(PT_TIMER_MAX_MS)));
}

static PTTimerSrcNewFunc gTimerNew = g_timeout_source_new;

void PTTimerSrcSetNewFunc(PTTimerSrcNewFunc newFunc) {
  gTimerNew = newFunc != nullptr ? newFunc : g_timeout_source_new;
}

/* drops the recorded source, if any, and the record's reference to it */
static void PTTimerSrcRelease(TimerSource *timer) {
  if (timer->source != nullptr) {
    BrenTools_SetNextCheck(0); /* for the service's status */
    g_source_destroy(timer->source);
    g_source_unref(timer->source);
    timer->source = nullptr;
    timer->intervalMs = 0;
    timer->configuredMs = 0;
    timer->jitterPercent = 0;
    timer->mode = TIMER_STOP;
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
  int32_t jitterPercent = 0;
  switch (mode) {
  case TIMER_STOP:
    intervalMs = 0;
    break;
  case TIMER_CONFIGURED:
    intervalMs = PTTimerSrcGetConfigInterval(ctx, key, bound1, bound2);
    if (intervalMs != 0) {
      intervalMs = PTTimerSrcTestOverrideMs("BRENTOOLS_TEST_POLL_INTERVAL_MS", intervalMs,
                                            PT_TIMER_MAX_MS);
    }
    jitterPercent = PTTimerSrcGetConfigJitter(ctx);
    break;
  case TIMER_RANDOM: {
    GRand *rand = g_rand_new();
    intervalMs = g_rand_int_range(rand, bound2 * 1000, bound1 * 1000);
    g_rand_free(rand);
    intervalMs = PTTimerSrcTestOverrideMs("BRENTOOLS_TEST_FIRST_CHECK_MS", intervalMs, 60000);
    break;
  }
  default:
    Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
  }

  if (timer->source != nullptr) {
    /* compared before the jitter: a reload of the same settings is no
     * change; and a periodic interval that a test seam made equal to the
     * first check's delay must still replace the expiring one-shot source */
    if (timer->configuredMs == intervalMs && timer->jitterPercent == jitterPercent &&
        timer->mode == mode) {
      return; /* same interval: the running timer keeps its elapsed time */
    }
    PTTimerSrcStop(timer);
  }

  const char *keyText = key != nullptr ? key : "(NULL)";
  if (intervalMs <= 0) {
    PTDebug("%s: Stopped timer %s.\n", "PTTimerSrcUpdate", keyText);
    return;
  }

  /* drawn once per arming and kept while the source runs: each guest of a
   * fleet started together keeps a period of its own, so their checks drift
   * apart steadily instead of by a random walk */
  GRand *jitterRand = jitterPercent > 0 ? PTTimerSrcJitterRand() : nullptr;
  int32_t armedMs = PTTimerSrcJitterMs(intervalMs, jitterPercent, jitterRand);
  if (jitterPercent > 0) {
    PTDebug("%s: Jitter %d%% on %u secs.\n", "PTTimerSrcUpdate", jitterPercent,
            static_cast<unsigned>(intervalMs / 1000));
  }
  timer->intervalMs = armedMs;
  timer->configuredMs = intervalMs;
  timer->jitterPercent = jitterPercent;
  timer->mode = mode;
  PTInfo("%s: Set timer to %u secs.\n", "PTTimerSrcStart",
         static_cast<unsigned>(armedMs / 1000));
  timer->source = gTimerNew(static_cast<guint>(armedMs));
  g_source_set_callback(timer->source, callback, data, nullptr);
  g_source_attach(timer->source, g_main_loop_get_context(ctx->mainLoop));
  BrenTools_SetNextCheck(g_get_real_time() + static_cast<int64_t>(armedMs) * 1000);
  PTDebug("%s: Started timer %s interval %u secs.\n", "PTTimerSrcUpdate", keyText,
          static_cast<unsigned>(armedMs / 1000));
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
  /* the source expires again one interval from now */
  BrenTools_SetNextCheck(g_get_real_time() + static_cast<int64_t>(pd->versionTimer.intervalMs) * 1000);
  return TRUE;
}

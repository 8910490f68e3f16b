// A fleet of a million guests, simulated: the plug-in's own scheduling code
// (the switch-on that arms the first-check timer, the first check's expiry
// that arms the periodic one with poll-jitter, each periodic expiry) runs
// once per guest on a main context of our own whose timers follow a virtual
// clock, so 48 hours pass in seconds.  Every guest is switched on at time 0,
// as after a host's or a cluster's reboot, and draws its first check in the
// plug-in's 15 to 60 s window.  The guests do not affect one another, so
// they run one after the other and each check lands in a per-minute bucket.
// The pool's submit stands in for the check task: it counts the check at
// the virtual time and ends the run at once, as a run that takes no time.
//
// Usage: bench_fleetsim [--guests N] [--hours H] [--jitters 0,10] [--out DIR]
// It prints checks per second per minute, hour by hour, the peak and the
// mean for each poll-jitter (0 and 10 by default), writes the whole per-minute table
// (fleetsim.tsv) and, when gnuplot is there, its plot (fleetsim.png) to DIR.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <glib.h>

#include "pairedTimes.h"
#include "ptUpgradeInt.h"
#include "serviceObject.h"

namespace {

constexpr gint64 kMinuteMs = 60000;
constexpr int kSettleHours = 6;      // the goal holds from here on
constexpr double kGoalPeakToMean = 1.5;
constexpr int kGoalJitter = 10;     // poll-jitter the goal is for, percent

// --- the virtual clock and its timeout source ------------------------------

gint64 gNowMs = 0;

struct VirtualTimer {
  GSource base;
  gint64 dueMs;
  guint intervalMs;
};

gboolean VirtualTimerPrepare(GSource *source, gint *timeout) {
  *timeout = -1; // nothing to wait for: the clock moves only when we move it
  return reinterpret_cast<VirtualTimer *>(source)->dueMs <= gNowMs;
}

gboolean VirtualTimerCheck(GSource *source) {
  return reinterpret_cast<VirtualTimer *>(source)->dueMs <= gNowMs;
}

// as GLib's timeout source: the next expiry counts from this dispatch
gboolean VirtualTimerDispatch(GSource *source, GSourceFunc callback, gpointer data) {
  gboolean again = callback(data);
  if (again) {
    auto *timer = reinterpret_cast<VirtualTimer *>(source);
    timer->dueMs = gNowMs + timer->intervalMs;
  }
  return again;
}

GSourceFuncs gVirtualTimerFuncs = {VirtualTimerPrepare, VirtualTimerCheck, VirtualTimerDispatch,
                                   nullptr, nullptr, nullptr};

GSource *VirtualTimeoutNew(guint intervalMs) {
  GSource *source = g_source_new(&gVirtualTimerFuncs, sizeof(VirtualTimer));
  auto *timer = reinterpret_cast<VirtualTimer *>(source);
  timer->dueMs = gNowMs + intervalMs;
  timer->intervalMs = intervalMs;
  return source;
}

// --- the service around the plug-in -----------------------------------------

struct Fleet {
  int jitter = 0; // poll-jitter, percent
  std::vector<guint64> perMinute;
  guint64 checks = 0;
  guint64 warnings = 0;
  guint64 stalled = 0; // guests whose schedule stopped before the horizon
};

Fleet *gFleet = nullptr;

// the check task, done in no time: counted, then the run ends as a run does
gboolean SubmitCheck(HostAppContext *, ToolsTaskFunc, gpointer data, GDestroyNotify) {
  auto *pd = static_cast<PluginData *>(data);
  const size_t minute = static_cast<size_t>(gNowMs / kMinuteMs);
  if (minute < gFleet->perMinute.size()) {
    gFleet->perMinute[minute]++;
  }
  gFleet->checks++;
  pd->firstCheckPending = 0;
  PTUpgradeExitCheckStateInProgress(pd);
  return TRUE;
}

void CountWarnings(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
  if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
    if (gFleet->warnings++ == 0) {
      fprintf(stderr, "plug-in warning: %s", message);
    }
  }
}

struct Figures {
  double meanPerSecond = 0;      // over the whole run
  double peakPerSecond = 0;      // the busiest minute's
  gint64 peakMinute = 0;
  double settledMean = 0;        // from kSettleHours on
  double settledPeak = 0;
  gint64 settledPeakMinute = 0;
  gint64 goalFromMinute = -1;    // from here on no minute passes the goal's ratio
};

Figures FiguresOf(const std::vector<guint64> &perMinute) {
  Figures f;
  const size_t settleFrom = static_cast<size_t>(kSettleHours) * 60;
  guint64 total = 0, settledTotal = 0;
  for (size_t m = 0; m < perMinute.size(); m++) {
    const double perSecond = perMinute[m] / 60.0;
    total += perMinute[m];
    if (perSecond > f.peakPerSecond) {
      f.peakPerSecond = perSecond;
      f.peakMinute = static_cast<gint64>(m);
    }
    if (m >= settleFrom) {
      settledTotal += perMinute[m];
      if (perSecond > f.settledPeak) {
        f.settledPeak = perSecond;
        f.settledPeakMinute = static_cast<gint64>(m);
      }
    }
  }
  f.meanPerSecond = total / (perMinute.size() * 60.0);
  if (perMinute.size() > settleFrom) {
    f.settledMean = settledTotal / ((perMinute.size() - settleFrom) * 60.0);
  }
  for (size_t m = perMinute.size(); m-- > 0;) {
    if (perMinute[m] / 60.0 > kGoalPeakToMean * f.meanPerSecond) {
      break;
    }
    f.goalFromMinute = static_cast<gint64>(m);
  }
  return f;
}

// one fleet, every guest switched on at 0 and run to the horizon
Fleet Simulate(HostAppContext *ctx, int jitter, int guests, gint64 horizonMs) {
  Fleet fleet;
  fleet.jitter = jitter;
  fleet.perMinute.assign(static_cast<size_t>(horizonMs / kMinuteMs), 0);
  gFleet = &fleet;
  g_key_file_set_integer(ctx->config, "pantrelupgrade", "poll-jitter", jitter);
  GMainContext *main = g_main_loop_get_context(ctx->mainLoop);
  PluginData *pd = &gPluginData;
  for (int g = 0; g < guests; g++) {
    gNowMs = 0;
    PTUpgradePTStateChanged(nullptr, TRUE, pd); // the store is there: the feature comes on
    for (;;) {
      auto *timer = reinterpret_cast<VirtualTimer *>(pd->versionTimer.source);
      if (timer == nullptr || timer->dueMs >= horizonMs) {
        break;
      }
      gNowMs = timer->dueMs;
      // a timer the plug-in still records but the loop no longer runs would
      // stop this guest's checks for good: a fault of the scheduling code
      if (g_source_is_destroyed(&timer->base) || !g_main_context_iteration(main, FALSE)) {
        if (fleet.stalled++ == 0) {
          fprintf(stderr, "guest %d: the recorded timer did not run at %.3f h\n", g,
                  gNowMs / 3.6e6);
        }
        break;
      }
    }
    PTUpgradePTStateChanged(nullptr, FALSE, pd); // the timer stops with the feature
  }
  PTTimerSrcReleaseJitter(); // the next fleet's guests are other processes
  gFleet = nullptr;
  return fleet;
}

bool WritePlot(const std::string &dir, const std::vector<Fleet> &fleets, std::string *png) {
  const std::string tsv = dir + "/fleetsim.tsv", script = dir + "/fleetsim.gp";
  std::string table = "# minute";
  for (const Fleet &f : fleets) {
    table += "\tjitter" + std::to_string(f.jitter);
  }
  table += "\t(checks per second, over each minute)\n";
  for (size_t m = 0; m < fleets[0].perMinute.size(); m++) {
    table += std::to_string(m);
    for (const Fleet &f : fleets) {
      char cell[32];
      snprintf(cell, sizeof cell, "\t%.2f", f.perMinute[m] / 60.0);
      table += cell;
    }
    table += "\n";
  }
  if (!g_file_set_contents(tsv.c_str(), table.c_str(), -1, nullptr)) {
    fprintf(stderr, "cannot write %s\n", tsv.c_str());
    return false;
  }
  printf("per-minute table: %s\n", tsv.c_str());
  g_autofree gchar *gnuplot = g_find_program_in_path("gnuplot");
  if (gnuplot == nullptr) {
    printf("no plot: gnuplot is not installed (Debian: apt-get install gnuplot-nox)\n");
    return false;
  }
  *png = dir + "/fleetsim.png";
  std::string gp = "set terminal pngcairo size 1400,900\nset output '" + *png + "'\n";
  gp += "set multiplot layout " + std::to_string(fleets.size()) + ",1\n";
  gp += "set xlabel 'hours after the mass start'\nset ylabel 'checks per second'\n";
  gp += "set xtics 6\nset grid\nset style fill solid 1.0 noborder\n";
  for (size_t i = 0; i < fleets.size(); i++) {
    const Figures fig = FiguresOf(fleets[i].perMinute);
    char title[256];
    snprintf(title, sizeof title,
             "poll-jitter %d: checks per second per minute, 1,000,000 guests, peak %.0f/s, mean "
             "%.0f/s",
             fleets[i].jitter, fig.peakPerSecond, fig.meanPerSecond);
    gp += std::string("set title \"") + title + "\"\n";
    // the bursts of no jitter dwarf the rest: the settled range is what shows
    if (fleets[i].jitter != 0) {
      gp += "set yrange [0:" + std::to_string(static_cast<int>(fig.settledPeak * 2.5)) + "]\n";
    } else {
      gp += "set yrange [0:*]\n";
    }
    gp += "plot '" + tsv + "' using ($1/60):" + std::to_string(i + 2) +
          " with boxes lc rgb '#3060c0' title 'checks/s in the minute', " +
          std::to_string(fig.meanPerSecond) + " with lines lw 2 lc rgb '#c03030' title 'mean'\n";
  }
  gp += "unset multiplot\n";
  if (!g_file_set_contents(script.c_str(), gp.c_str(), -1, nullptr)) {
    fprintf(stderr, "cannot write %s\n", script.c_str());
    return false;
  }
  const gchar *argv[] = {gnuplot, script.c_str(), nullptr};
  gint status = -1;
  g_autofree gchar *err = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                    nullptr, nullptr, nullptr, &err, &status, &error) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    fprintf(stderr, "gnuplot failed: %s\n", error != nullptr ? error->message : err);
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  gint guests = 1000000, hours = 48;
  g_autofree gchar *outDir = nullptr;
  g_autofree gchar *jitterList = nullptr;
  GOptionEntry entries[] = {
      {"jitters", 0, 0, G_OPTION_ARG_STRING, &jitterList, "poll-jitter values, each a fleet (0,10)",
       "LIST"},
      {"guests", 0, 0, G_OPTION_ARG_INT, &guests, "guests in the fleet (1000000)", "N"},
      {"hours", 0, 0, G_OPTION_ARG_INT, &hours, "hours simulated after the mass start (48)", "H"},
      {"out", 0, 0, G_OPTION_ARG_FILENAME, &outDir, "folder for the table and the plot (.)", "DIR"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) options = g_option_context_new("- a simulated fleet's version checks");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error) || guests < 1 || guests > 100000000 ||
      hours <= kSettleHours || hours > 24 * 365) {
    fprintf(stderr, "bench_fleetsim: %s\n",
            error != nullptr ? error->message
                             : "--guests takes 1 to 100000000, --hours more than 6, up to a year");
    return 2;
  }
  std::vector<int> jitters;
  g_auto(GStrv) jitterTexts = g_strsplit(jitterList != nullptr ? jitterList : "0,10", ",", -1);
  for (gchar **t = jitterTexts; *t != nullptr; t++) {
    guint64 value = 0;
    if (!g_ascii_string_to_unsigned(*t, 10, 0, 50, &value, nullptr) || jitters.size() >= 8) {
      fprintf(stderr,
              "bench_fleetsim: --jitters takes up to 8 values of 0 to 50, comma-separated\n");
      return 2;
    }
    jitters.push_back(static_cast<int>(value));
  }
  const std::string dir = outDir != nullptr ? outDir : ".";
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
    perror(dir.c_str());
    return 1;
  }

  // the service's side: its main loop (ours, on the virtual clock), the
  // configuration at its defaults but for poll-jitter, and the pool
  GMainContext *main = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(main, FALSE);
  GKeyFile *config = g_key_file_new();
  ToolsThreadPool pool = {SubmitCheck, nullptr};
  BrensvcServiceObject *service = brensvc_service_object_new(&pool);
  HostAppContext ctx = {BRENTOOLS_APP_CONTEXT_VERSION, "brensvc", TRUE, TRUE, loop, nullptr, config,
                        nullptr, G_OBJECT(service)};
  g_log_set_handler(PT_LOG_DOMAIN,
                    static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                G_LOG_FLAG_RECURSION),
                    CountWarnings, nullptr);
  PTTimerSrcSetNewFunc(VirtualTimeoutNew);
  // the plug-in as loaded, with the feature's policy at its default
  PluginData *pd = &gPluginData;
  pd->appCtx = &ctx;
  pd->policy = POLICY_MANUAL;
  pd->checkState = CHECK_STOPPED;

  const gint64 horizonMs = static_cast<gint64>(hours) * 3600 * 1000;
  printf("%d guests switched on together, %d h on a virtual clock, poll-interval 3600 s; "
         "load average %s\n",
         guests, hours, bench::LoadAverage().c_str());
  std::vector<Fleet> fleets;
  bool met = true;
  for (int jitter : jitters) {
    const auto started = std::chrono::steady_clock::now();
    fleets.push_back(Simulate(&ctx, jitter, guests, horizonMs));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Fleet &f = fleets.back();
    printf("poll-jitter %d: %" G_GUINT64_FORMAT " checks simulated in %.1f s (%.1f million "
           "timer expiries/s), %" G_GUINT64_FORMAT " plug-in warnings, %" G_GUINT64_FORMAT
           " guests whose timer stalled\n",
           jitter, f.checks, took, f.checks / took / 1e6, f.warnings, f.stalled);
    met = met && f.warnings == 0 && f.stalled == 0;
    fflush(stdout);
  }

  printf("\nchecks per second per minute, hour by hour (mean over the hour / busiest minute):\n");
  printf("  hour");
  for (int j : jitters) {
    printf("   jitter %-2d mean    peak", j);
  }
  printf("\n");
  for (int h = 0; h < hours; h++) {
    printf("  %4d", h);
    for (const Fleet &f : fleets) {
      guint64 sum = 0, busiest = 0;
      for (size_t m = static_cast<size_t>(h) * 60; m < static_cast<size_t>(h + 1) * 60; m++) {
        sum += f.perMinute[m];
        busiest = std::max(busiest, f.perMinute[m]);
      }
      printf("   %11.1f %7.1f", sum / 3600.0, busiest / 60.0);
    }
    printf("\n");
  }

  printf("\n");
  for (size_t i = 0; i < fleets.size(); i++) {
    const Figures fig = FiguresOf(fleets[i].perMinute);
    const double ratio = fig.settledPeak / fig.settledMean;
    printf("poll-jitter %d: mean %.1f checks/s over %d h; busiest minute %.1f checks/s at "
           "%.2f h (%.1fx the mean); from %d h on: mean %.1f, busiest minute %.1f at %.2f h "
           "= %.2fx the mean",
           fleets[i].jitter, fig.meanPerSecond, hours, fig.peakPerSecond, fig.peakMinute / 60.0,
           fig.peakPerSecond / fig.meanPerSecond, kSettleHours, fig.settledMean, fig.settledPeak,
           fig.settledPeakMinute / 60.0, ratio);
    if (fleets[i].jitter == kGoalJitter) {
      printf("  (goal: at most %.1fx)   %s", kGoalPeakToMean,
             ratio <= kGoalPeakToMean ? "met" : "NOT met");
      met = met && ratio <= kGoalPeakToMean;
    }
    if (fleets[i].jitter == 0) {
      // bursts to the end: nothing to tell
    } else if (fig.goalFromMinute >= 0) {
      printf("; no minute above %.1fx the mean from %.2f h on", kGoalPeakToMean,
             fig.goalFromMinute / 60.0);
    } else {
      printf("; its last minute is still above %.1fx the mean", kGoalPeakToMean);
    }
    printf("\n");
  }
  std::string png;
  if (WritePlot(dir, fleets, &png)) {
    printf("plot: %s\n", png.c_str());
  }
  printf("load average at the end: %s\n", bench::LoadAverage().c_str());

  PTTimerSrcSetNewFunc(nullptr);
  pd->appCtx = nullptr;
  g_object_unref(service);
  g_key_file_free(config);
  g_main_loop_unref(loop);
  g_main_context_unref(main);
  return met ? 0 : 1;
}

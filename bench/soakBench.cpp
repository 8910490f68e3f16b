// Back-to-back runs against one brenhost: odd runs are host "start"s that
// launch the sample installer (it records its run and exits: a no-op), even
// runs are timer checks, made by switching the Pantrel off and on with the
// first-check delay cut to 1 ms (the real timers are hourly at best).  The
// service's footprint is read from /proc after runs 10, 100, 500 and the last.
// Usage: bench_soak [RUNS]   (default 1000)
#include <signal.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "benchSupport.h"

using namespace bench;

namespace {

constexpr auto kRunTimeout = 60s;
// The plug-in seeds its run-folder names with the time in seconds, and a
// launched run's folder stays until a later boot: within one
// second the launches draw the same names, and past the plug-in's ten
// attempts a start fails for want of a folder.  Real starts come hours
// apart; the soak keeps well below that.
constexpr int kLaunchesPerSecond = 5;
// a run's pool thread and the installer settle before the footprint is read
constexpr auto kSettle = 100ms;

struct Snapshot {
  int run;
  ProcStats stats;
  double seconds;
};

} // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 1000;
  if (runs < 10) {
    fprintf(stderr, "usage: bench_soak [RUNS >= 10]\n");
    return 2;
  }
  Folder f("pt-soak-bench");
  if (!f.Ok()) {
    return 1;
  }
  std::optional<Signer> signer = MakeSigner(f.Path());
  if (!signer || !Publish(f / "store", PT_INSTALLER_PATH, "12.4.7", *signer)) {
    return 1;
  }
  auto env = GuestRoots(f / "guest");
  const std::string socket = f / "host.sock", hostOut = f / "host.out",
                    serviceLog = f / "service.log", config = f / "tools.conf";
  Child host, service;
  if (!host.Start(HostArgv(socket, f / "transcript.jsonl", {"--store", f / "store"}), hostOut,
                  env, true)) {
    return 1;
  }
  std::string url = WaitForStoreUrl(hostOut);
  if (url.empty() || !WriteFile(config, ToolsConf(url, signer->cert))) {
    fprintf(stderr, "brenhost did not start its store (see %s)\n", hostOut.c_str());
    return 1;
  }
  auto serviceEnv = With(env, "BRENTOOLS_TEST_FIRST_CHECK_MS", "1");
  if (!service.Start(ServiceArgv(config, socket), serviceLog, serviceEnv)) {
    return 1;
  }

  LogWatch runEnds(serviceLog, kRunEnded);
  LogWatch installs(env["BRENTOOLS_STATE_ROOT"] + "/installer/installs.log", "{\"installer\":");
  LogWatch startReplies(hostOut, "to-guest \"pantrelUpgrade.start\" -> ");
  LogWatch startsTaken(hostOut, "to-guest \"pantrelUpgrade.start\" -> ok");
  LogWatch runsBegun(hostOut, "store GET \"/brennic/apps/brentools/windows32/metadata.json\"");
  // the first check after start-up is not counted
  if (!runEnds.WaitFor(1, kRunTimeout)) {
    fprintf(stderr, "the first check did not end (see %s)\n", serviceLog.c_str());
    return 1;
  }
  size_t ended = runEnds.Count();
  size_t launched = 0, refused = 0, switchedAgain = 0;
  std::vector<Snapshot> snaps;
  time_t launchSecond = 0;
  int launchesThisSecond = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int run = 1; run <= runs; run++) {
    if (run % 2 == 1) {
      if (time(nullptr) == launchSecond && launchesThisSecond >= kLaunchesPerSecond) {
        while (time(nullptr) == launchSecond) {
          std::this_thread::sleep_for(5ms);
        }
      }
      if (time(nullptr) != launchSecond) {
        launchSecond = time(nullptr);
        launchesThisSecond = 0;
      }
      launchesThisSecond++;
      // a start that comes before the last run has given its state back is
      // refused ("skipped"): it is sent again
      for (;;) {
        size_t replies = startReplies.Count();
        size_t taken = startsTaken.Count();
        host.WriteLine("start");
        if (!startReplies.WaitFor(replies + 1, kRunTimeout)) {
          fprintf(stderr, "run %d: no reply to start\n", run);
          return 1;
        }
        if (startsTaken.Count() > taken) {
          break;
        }
        refused++;
        std::this_thread::sleep_for(1ms);
      }
      launched++;
    } else {
      // a switch-on whose first check comes before the last run has given
      // its state back skips that check, and nothing says so at the shipped
      // log level: switched again when no run began (its first fetch from
      // the store) within a while
      for (int attempt = 1;; attempt++) {
        const size_t began = runsBegun.Count();
        host.WriteLine("pantrel off");
        host.WriteLine("pantrel on");
        if (runsBegun.WaitFor(began + 1, 250ms)) {
          break;
        }
        if (attempt == 10) {
          fprintf(stderr, "run %d: no check began after %d switch-ons (see %s)\n", run, attempt,
                  serviceLog.c_str());
          return 1;
        }
        switchedAgain++;
      }
    }
    if (!runEnds.WaitFor(ended + 1, kRunTimeout)) {
      fprintf(stderr, "run %d did not end (see %s)\n", run, serviceLog.c_str());
      return 1;
    }
    ended++;
    if (run % 2 == 1 && !installs.WaitFor(launched, 10s)) {
      fprintf(stderr, "run %d: the installer did not run (see %s)\n", run, serviceLog.c_str());
      return 1;
    }
    if (run == 10 || run == 100 || run == 500 || run == runs) {
      std::this_thread::sleep_for(kSettle);
      std::optional<ProcStats> s = ReadProcStats(service.Pid());
      if (!s) {
        fprintf(stderr, "brensvc is gone\n");
        return 1;
      }
      std::chrono::duration<double> t = std::chrono::steady_clock::now() - began;
      snaps.push_back({run, *s, t.count()});
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;

  printf("%d back-to-back runs against one brenhost (%zu host starts with the installer "
         "launched, %d timer checks) in %.1f s, %.1f ms a run; %zu starts sent again after a "
         "refusal, %zu switch-ons made again for a check that did not begin\n",
         runs, launched, runs / 2, took.count(), took.count() * 1e3 / runs, refused, switchedAgain);
  printf("  %6s %10s %6s %8s %10s\n", "run", "RSS KiB", "fds", "threads", "at s");
  for (const Snapshot &s : snaps) {
    printf("  %6d %10ld %6ld %8ld %10.1f\n", s.run, s.stats.rssKiB, s.stats.fds, s.stats.threads,
           s.seconds);
  }
  const ProcStats &first = snaps.front().stats, &last = snaps.back().stats;
  const long rssGrowth = last.rssKiB - first.rssKiB;
  // allocator noise: a few pages come and go; anything that grows per run
  // shows far beyond this over ~1,000 runs
  const bool met = last.fds == first.fds && last.threads == first.threads && rssGrowth <= 256;
  printf("  run 10 -> run %d: RSS %+ld KiB, fds %+ld, threads %+ld  (goal: no growth; RSS "
         "within 256 KiB)   %s\n",
         runs, rssGrowth, last.fds - first.fds, last.threads - first.threads,
         met ? "met" : "NOT met");
  std::string delayed = ReadFile(env["BRENTOOLS_STATE_ROOT"] + "/delayed-unlink.list");
  size_t lines = 0;
  for (char c : delayed) {
    lines += c == '\n';
  }
  // the launched runs' roots wait for the first start of a later boot
  size_t roots = 0;
  const std::string tmp = env["BRENTOOLS_TMP_ROOT"];
  if (GDir *top = g_dir_open(tmp.c_str(), 0, nullptr)) {
    while (const char *name = g_dir_read_name(top)) {
      if (GDir *inner = g_dir_open((tmp + "/" + name).c_str(), 0, nullptr)) {
        while (g_dir_read_name(inner) != nullptr) {
          roots++;
        }
        g_dir_close(inner);
      }
    }
    g_dir_close(top);
  }
  printf("  on disk: %zu run folders in the temporary root, %zu entries (%zu bytes) in the "
         "delayed-removal list\n",
         roots, lines, delayed.size());

  std::optional<int> svc = service.Stop(SIGTERM);
  host.WriteLine("quit");
  std::optional<int> hst = host.Stop(0, 10s);
  printf("  brensvc exit %d, brenhost exit %d\n", svc.value_or(-1), hst.value_or(-1));
  return met && svc == 0 ? 0 : 1;
}

// brensvc at rest: the plug-in loaded, the feature on, the first check done
// (its delay cut to 100 ms), the next timer an hour away.  Over the window
// (default 60 s) nothing but a timer may wake it: CPU time, context switches
// per thread and RSS are read from /proc at both ends.
// Usage: bench_idle [SECONDS]   (default 60; BENCH_IDLE_SECONDS does the same)
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "benchSupport.h"

using namespace bench;

namespace {

constexpr long kRssGoalKiB = 10 * 1024;
constexpr auto kQuiet = 5s;
// GLib ends a pool thread that found no work for 15 s
constexpr auto kPoolIdle = 20s;
constexpr auto kSettleMax = 60s;

struct ThreadSwitches {
  std::string name;
  long voluntary = 0, nonvoluntary = 0;
};

long Field(const std::string &text, const char *name) {
  size_t at = text.find(std::string("\n") + name + ":");
  return at == std::string::npos ? 0 : atol(text.c_str() + at + strlen(name) + 2);
}

std::map<std::string, ThreadSwitches> PerThread(pid_t pid) {
  std::map<std::string, ThreadSwitches> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR *tasks = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(tasks)) {
      if (e->d_name[0] == '.') {
        continue;
      }
      const std::string task = dir + "/" + e->d_name;
      std::string status = ReadFile(task + "/status");
      std::string name = ReadFile(task + "/comm");
      if (!name.empty() && name.back() == '\n') {
        name.pop_back();
      }
      out[e->d_name] = {name, Field(status, "voluntary_ctxt_switches"),
                        Field(status, "nonvoluntary_ctxt_switches")};
    }
    closedir(tasks);
  }
  return out;
}

} // namespace

int main(int argc, char **argv) {
  const char *fromEnv = getenv("BENCH_IDLE_SECONDS");
  const double window = argc > 1 ? atof(argv[1]) : fromEnv != nullptr ? atof(fromEnv) : 60;
  if (window <= 0) {
    fprintf(stderr, "usage: bench_idle [SECONDS > 0]\n");
    return 2;
  }
  Folder f("pt-idle-bench");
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
  auto serviceEnv = With(env, "BRENTOOLS_TEST_FIRST_CHECK_MS", "100");
  if (!service.Start(ServiceArgv(config, socket), serviceLog, serviceEnv)) {
    return 1;
  }
  LogWatch runEnds(serviceLog, "DEBUG pantrelUpgrade: Entering PTUpgradeExitCheckStateInProgress.");
  LogWatch periodic(serviceLog, "PTTimerSrcStart: Set timer to 3600 secs.");
  if (!runEnds.WaitFor(1, 30s) || !periodic.WaitFor(1, 5s)) {
    fprintf(stderr, "the first check did not end, or no hourly timer (see %s)\n",
                    serviceLog.c_str());
    return 1;
  }
  // What start-up set going settles first: the plug-in's retries to open an
  // event nobody made yet, the run's pool thread ending once idle.  Quiet means the
  // log, the threads and the switch counts stayed still for kQuiet.
  const auto settleBegan = std::chrono::steady_clock::now();
  std::optional<ProcStats> last = ReadProcStats(service.Pid());
  off_t lastLog = SizeOf(serviceLog);
  auto stillSince = std::chrono::steady_clock::now();
  WaitUntil(
      [&] {
        std::optional<ProcStats> now = ReadProcStats(service.Pid());
        const off_t log = SizeOf(serviceLog);
        if (!now || !last || now->threads != last->threads ||
            now->voluntary + now->nonvoluntary != last->voluntary + last->nonvoluntary ||
            log != lastLog) {
          stillSince = std::chrono::steady_clock::now();
        }
        last = now;
        lastLog = log;
        return std::chrono::steady_clock::now() - settleBegan >= kPoolIdle &&
               std::chrono::steady_clock::now() - stillSince >= kQuiet;
      },
      kSettleMax, 100ms);
  printf("settled %.1f s after the first check\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - settleBegan).count());

  std::optional<ProcStats> before = ReadProcStats(service.Pid());
  auto threadsBefore = PerThread(service.Pid());
  const off_t logBefore = SizeOf(serviceLog);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::optional<ProcStats> after = ReadProcStats(service.Pid());
  auto threadsAfter = PerThread(service.Pid());
  const off_t logAfter = SizeOf(serviceLog);
  if (!before || !after) {
    fprintf(stderr, "brensvc is gone\n");
    return 1;
  }

  const double perMinute = 60.0 / took.count();
  const double cpuMs = (after->cpuSeconds - before->cpuSeconds) * 1e3;
  // switches of the threads that lived through the window (a thread that
  // ended takes its counts with it; one that came is counted whole)
  long vol = 0, nonvol = 0;
  printf("brensvc idle for %.1f s (the plug-in loaded, the feature on, the next check in an "
         "hour):\n",
         took.count());
  printf("  CPU time (utime+stime): %.1f ms, %.2f ms per minute\n", cpuMs, cpuMs * perMinute);
  std::string perThread;
  for (const auto &[tid, t] : threadsAfter) {
    auto was = threadsBefore.find(tid);
    long v = t.voluntary - (was != threadsBefore.end() ? was->second.voluntary : 0);
    long n = t.nonvoluntary - (was != threadsBefore.end() ? was->second.nonvoluntary : 0);
    vol += v;
    nonvol += n;
    perThread += "    thread " + tid + " " + t.name + ": " + std::to_string(v) + " voluntary, " +
                 std::to_string(n) + " nonvoluntary" +
                 (was == threadsBefore.end() ? " (new)" : "") + "\n";
  }
  int ended = 0;
  for (const auto &[tid, t] : threadsBefore) {
    ended += threadsAfter.count(tid) == 0;
  }
  printf("  context switches: %ld voluntary, %ld nonvoluntary; %.1f per minute; threads ended "
         "in the window: %d\n%s",
         vol, nonvol, (vol + nonvol) * perMinute, ended, perThread.c_str());
  printf("  threads %ld -> %ld, fds %ld -> %ld, log %+lld bytes\n", before->threads,
         after->threads, before->fds, after->fds, static_cast<long long>(logAfter - logBefore));
  const std::string status = ReadFile("/proc/" + std::to_string(service.Pid()) + "/status");
  const std::string rollup = ReadFile("/proc/" + std::to_string(service.Pid()) + "/smaps_rollup");
  printf("  RSS: %ld KiB (%.2f MiB; goal under 10 MiB)   %s\n", after->rssKiB,
         after->rssKiB / 1024.0, after->rssKiB < kRssGoalKiB ? "met" : "NOT met");
  // private memory against the shared libraries' mapped pages
  printf("    RssAnon %ld KiB, RssFile %ld KiB, RssShmem %ld KiB; Pss %ld KiB, Private_Dirty "
         "%ld KiB\n",
         Field(status, "RssAnon"), Field(status, "RssFile"), Field(status, "RssShmem"),
         Field("\n" + rollup, "Pss"), Field("\n" + rollup, "Private_Dirty"));
  const bool quiet = vol + nonvol == 0 && ended == 0;
  printf("  wake-ups: %s (goal: none but the timers, and none is due in the window)   %s\n",
         quiet ? "none" : "some", quiet ? "met" : "NOT met");

  std::optional<int> svc = service.Stop(SIGTERM);
  host.WriteLine("quit");
  host.Stop(0);
  return quiet && after->rssKiB < kRssGoalKiB && svc == 0 ? 0 : 1;
}

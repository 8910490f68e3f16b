// brensvc at rest, beside a peer guest agent (Debian's qemu-guest-agent,
// `qemu-ga -m unix-listen`), measured the same way, twice:
//
// 1. the first FIRST seconds after start (default 120): brensvc with the
//    plug-in's real first check (15 to 60 s in) and its retries to open the
//    reboot event.  Wake-ups are context switches; their total and the CPU
//    time are what the kernel accounted to the whole process (wait4 after
//    SIGKILL at the window's end: every thread, ended ones too); the per
//    thread lines are sampled every 20 ms.
// 2. at rest: a second brensvc whose first check is done at once (its delay
//    cut to 100 ms), once start-up has settled (the pool thread's idle end),
//    over the window (default 60 s): nothing but a timer may wake it.
//
// Memory of both at the end of each: RSS, Pss and USS (what only this
// process holds: Private_Clean + Private_Dirty) from /proc/PID/smaps_rollup.
// The configuration lies in a folder of its own and the runtime root on a
// tmpfs, as on a guest (/etc/brentools, /run/brentools).
// Usage: bench_idle [SECONDS [FIRST]]   (BENCH_IDLE_SECONDS, BENCH_IDLE_FIRST)
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <linux/magic.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <glib.h>

#include "benchSupport.h"
#include "pairedTimes.h"

using namespace bench;

namespace {

constexpr long kRssGoalKiB = 10 * 1024;
constexpr long kUssGoalKiB = 3 * 1024;
constexpr long kFirstWakeupGoal = 15;
constexpr auto kQuiet = 5s;
// GLib ends a pool thread that found no work for half a second (15 s more
// before the service said otherwise)
constexpr auto kPoolIdle = 20s;
constexpr auto kSettleMax = 60s;
constexpr auto kSample = 20ms;

struct ThreadSwitches {
  std::string name;
  long voluntary = 0, nonvoluntary = 0;
};
using Threads = std::map<std::string, ThreadSwitches>;

long Field(const std::string &text, const char *name) {
  size_t at = text.find(std::string("\n") + name + ":");
  return at == std::string::npos ? 0 : atol(text.c_str() + at + strlen(name) + 2);
}

Threads PerThread(pid_t pid) {
  Threads out;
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
      if (!status.empty()) {
        out[e->d_name] = {name, Field(status, "voluntary_ctxt_switches"),
                          Field(status, "nonvoluntary_ctxt_switches")};
      }
    }
    closedir(tasks);
  }
  return out;
}

// the latest counts of every thread seen so far (a thread's counts only grow)
void Merge(Threads *seen, const Threads &now) {
  for (const auto &[tid, t] : now) {
    (*seen)[tid] = t;
  }
}

std::string ThreadLines(const Threads &after, const Threads &before, const Threads *ended) {
  std::string out;
  for (const auto &[tid, t] : after) {
    auto was = before.find(tid);
    long v = t.voluntary - (was != before.end() ? was->second.voluntary : 0);
    long n = t.nonvoluntary - (was != before.end() ? was->second.nonvoluntary : 0);
    out += "    thread " + tid + " " + t.name + ": " + std::to_string(v) + " voluntary, " +
           std::to_string(n) + " nonvoluntary" +
           (ended != nullptr && ended->count(tid) == 0 ? " (ended)" : "") + "\n";
  }
  return out;
}

long Sum(const Threads &threads) {
  long sum = 0;
  for (const auto &[tid, t] : threads) {
    sum += t.voluntary + t.nonvoluntary;
  }
  return sum;
}

std::string Memory(const Footprint &m) {
  char line[256];
  snprintf(line, sizeof line,
           "RSS %ld KiB, Pss %ld KiB, USS %ld KiB (private clean %ld, dirty %ld; anonymous %ld; "
           "file pages shared with other processes %ld)",
           m.rssKiB, m.pssKiB, m.ussKiB, m.privateCleanKiB, m.privateDirtyKiB, m.anonKiB,
           m.sharedCleanKiB);
  return line;
}

double Seconds(const struct timeval &tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// qemu-ga on a UNIX socket of its own, its state in the run's folder
std::vector<std::string> PeerArgv(const std::string &qemuGa, const std::string &dir) {
  g_mkdir_with_parents(dir.c_str(), 0700);
  return {qemuGa, "-m", "unix-listen", "-p", dir + "/qga.sock", "-t", dir, "-f", dir + "/qga.pid"};
}

bool OnTmpfs(const char *path) {
  struct statfs st;
  return statfs(path, &st) == 0 && st.f_type == TMPFS_MAGIC;
}

} // namespace

int main(int argc, char **argv) {
  const char *windowEnv = getenv("BENCH_IDLE_SECONDS");
  const char *firstEnv = getenv("BENCH_IDLE_FIRST");
  const double window = argc > 1 ? atof(argv[1]) : windowEnv != nullptr ? atof(windowEnv) : 60;
  const double first = argc > 2 ? atof(argv[2]) : firstEnv != nullptr ? atof(firstEnv) : 120;
  if (window <= 0 || first <= 0) {
    fprintf(stderr, "usage: bench_idle [SECONDS > 0 [FIRST > 0]]\n");
    return 2;
  }
  Folder f("pt-idle-bench");
  if (!f.Ok()) {
    return 1;
  }
  // the runtime root on a tmpfs, as /run is: the status file's writes cost
  // no disk wait there
  std::unique_ptr<Folder> runtime;
  if (OnTmpfs("/dev/shm")) {
    runtime = std::make_unique<Folder>("pt-idle-bench-run", "/dev/shm");
  } else {
    printf("note: /dev/shm is no tmpfs; the runtime roots stay on %s\n", f.Path().c_str());
  }
  g_autofree gchar *found = g_find_program_in_path("qemu-ga");
  const std::string qemuGa = found != nullptr ? found
                             : g_file_test("/usr/sbin/qemu-ga", G_FILE_TEST_IS_EXECUTABLE)
                                 ? "/usr/sbin/qemu-ga"
                                 : "";
  if (qemuGa.empty()) {
    printf("note: qemu-ga is not installed (Debian's qemu-guest-agent); no peer to compare\n");
  }
  std::optional<Signer> signer = MakeSigner(f.Path());
  if (!signer || !Publish(f / "store", PT_INSTALLER_PATH, "12.4.7", *signer)) {
    return 1;
  }
  const std::string socket = f / "host.sock", hostOut = f / "host.out", config = f / "etc/tools.conf";
  Child host;
  g_mkdir_with_parents((f / "etc").c_str(), 0755);
  if (!host.Start(HostArgv(socket, f / "transcript.jsonl", {"--store", f / "store"}), hostOut,
                  GuestRoots(f / "host"), true)) {
    return 1;
  }
  std::string url = WaitForStoreUrl(hostOut);
  if (url.empty() || !WriteFile(config, ToolsConf(url, signer->cert))) {
    fprintf(stderr, "brenhost did not start its store (see %s)\n", hostOut.c_str());
    return 1;
  }
  auto guestEnv = [&](const std::string &name) {
    auto env = GuestRoots(f / name);
    if (runtime) {
      const std::string run = *runtime / name;
      g_mkdir_with_parents(run.c_str(), 0755);
      env = With(env, "BRENTOOLS_RUNTIME_ROOT", run);
    }
    return env;
  };

  // 1. the first seconds after start, the real first check among them
  const std::string firstLog = f / "service-first.log";
  Child service, peer;
  if (!service.Start(ServiceArgv(config, socket), firstLog, guestEnv("guest-first"))) {
    return 1;
  }
  if (!qemuGa.empty() && !peer.Start(PeerArgv(qemuGa, f / "qga-first"), f / "qga-first.log")) {
    return 1;
  }
  Threads serviceSeen, peerSeen;
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < std::chrono::duration<double>(first)) {
    Merge(&serviceSeen, PerThread(service.Pid()));
    if (peer.Running()) {
      Merge(&peerSeen, PerThread(peer.Pid()));
    }
    std::this_thread::sleep_for(kSample);
  }
  const Threads serviceLive = PerThread(service.Pid()), peerLive =
                                  peer.Running() ? PerThread(peer.Pid()) : Threads{};
  Merge(&serviceSeen, serviceLive);
  Merge(&peerSeen, peerLive);
  std::optional<Footprint> serviceFirstMem = ReadFootprint(service.Pid());
  std::optional<Footprint> peerFirstMem =
      peer.Running() ? ReadFootprint(peer.Pid()) : std::optional<Footprint>{};
  struct rusage serviceUsage = {}, peerUsage = {};
  if (!service.Kill(&serviceUsage) || (peer.Running() && !peer.Kill(&peerUsage)) ||
      !serviceFirstMem) {
    fprintf(stderr, "brensvc or qemu-ga ended before the window did (see %s)\n",
            firstLog.c_str());
    return 1;
  }
  const size_t checks =
      LogWatch(firstLog, kRunEnded)
          .Count();
  const long firstWakeups = serviceUsage.ru_nvcsw + serviceUsage.ru_nivcsw;
  printf("the first %.0f s after start (brensvc's real first check: %zu done; load average "
         "%s):\n",
         first, checks, LoadAverage().c_str());
  printf("  brensvc: %ld wake-ups (context switches of every thread, ended ones too: %ld "
         "voluntary, %ld nonvoluntary), CPU %.1f ms, %ld major faults\n",
         firstWakeups, serviceUsage.ru_nvcsw, serviceUsage.ru_nivcsw,
         (Seconds(serviceUsage.ru_utime) + Seconds(serviceUsage.ru_stime)) * 1e3,
         serviceUsage.ru_majflt);
  printf("    sampled every %lld ms, per thread (%ld in threads too short to be seen):\n%s",
         static_cast<long long>(kSample.count()), firstWakeups - Sum(serviceSeen),
         ThreadLines(serviceSeen, {}, &serviceLive).c_str());
  printf("    %s\n", Memory(*serviceFirstMem).c_str());
  if (peerFirstMem) {
    const long peerWakeups = peerUsage.ru_nvcsw + peerUsage.ru_nivcsw;
    printf("  qemu-ga: %ld wake-ups (%ld voluntary, %ld nonvoluntary), CPU %.1f ms, %ld major "
           "faults\n",
           peerWakeups, peerUsage.ru_nvcsw, peerUsage.ru_nivcsw,
           (Seconds(peerUsage.ru_utime) + Seconds(peerUsage.ru_stime)) * 1e3,
           peerUsage.ru_majflt);
    printf("%s", ThreadLines(peerSeen, {}, &peerLive).c_str());
    printf("    %s\n", Memory(*peerFirstMem).c_str());
  }
  const bool firstMet = firstWakeups <= kFirstWakeupGoal && checks >= 1;
  printf("  brensvc's wake-ups in the first %.0f s: %ld, the plug-in's 4 retries to open the "
         "reboot event and the first check among them (goal: at most %ld)   %s\n",
         first, firstWakeups, kFirstWakeupGoal, firstMet ? "met" : "NOT met");

  // 2. at rest
  const std::string serviceLog = f / "service.log";
  auto serviceEnv = With(guestEnv("guest"), "BRENTOOLS_TEST_FIRST_CHECK_MS", "100");
  if (!service.Start(ServiceArgv(config, socket), serviceLog, serviceEnv)) {
    return 1;
  }
  if (!qemuGa.empty() && !peer.Start(PeerArgv(qemuGa, f / "qga"), f / "qga.log")) {
    return 1;
  }
  LogWatch runEnds(serviceLog, kRunEnded);
  // (the hourly timer that follows is said only at --debug's level: the
  // settling below waits for whatever the run's end sets going)
  if (!runEnds.WaitFor(1, 30s)) {
    fprintf(stderr, "the first check did not end (see %s)\n", serviceLog.c_str());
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
  std::optional<ProcStats> peerBefore =
      peer.Running() ? ReadProcStats(peer.Pid()) : std::optional<ProcStats>{};
  auto threadsBefore = PerThread(service.Pid());
  auto peerThreadsBefore = peer.Running() ? PerThread(peer.Pid()) : Threads{};
  const off_t logBefore = SizeOf(serviceLog);
  const auto windowBegan = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - windowBegan;
  std::optional<ProcStats> after = ReadProcStats(service.Pid());
  auto threadsAfter = PerThread(service.Pid());
  const off_t logAfter = SizeOf(serviceLog);
  std::optional<Footprint> mem = ReadFootprint(service.Pid());
  if (!before || !after || !mem) {
    fprintf(stderr, "brensvc is gone\n");
    return 1;
  }

  const double perMinute = 60.0 / took.count();
  const double cpuMs = (after->cpuSeconds - before->cpuSeconds) * 1e3;
  // switches of the threads that lived through the window (a thread that
  // ended takes its counts with it; one that came is counted whole)
  long vol = 0, nonvol = 0;
  for (const auto &[tid, t] : threadsAfter) {
    auto was = threadsBefore.find(tid);
    vol += t.voluntary - (was != threadsBefore.end() ? was->second.voluntary : 0);
    nonvol += t.nonvoluntary - (was != threadsBefore.end() ? was->second.nonvoluntary : 0);
  }
  int ended = 0;
  for (const auto &[tid, t] : threadsBefore) {
    ended += threadsAfter.count(tid) == 0;
  }
  printf("brensvc idle for %.1f s (the plug-in loaded, the feature on, the next check in an "
         "hour; load average %s):\n",
         took.count(), LoadAverage().c_str());
  printf("  CPU time (utime+stime): %.1f ms, %.2f ms per minute\n", cpuMs, cpuMs * perMinute);
  printf("  context switches: %ld voluntary, %ld nonvoluntary; %.1f per minute; threads ended "
         "in the window: %d\n%s",
         vol, nonvol, (vol + nonvol) * perMinute, ended,
         ThreadLines(threadsAfter, threadsBefore, nullptr).c_str());
  printf("  threads %ld -> %ld, fds %ld -> %ld, log %+lld bytes, major faults %ld\n",
         before->threads, after->threads, before->fds, after->fds,
         static_cast<long long>(logAfter - logBefore), after->majorFaults - before->majorFaults);
  printf("  %s\n", Memory(*mem).c_str());
  if (peer.Running()) {
    std::optional<ProcStats> peerAfter = ReadProcStats(peer.Pid());
    std::optional<Footprint> peerMem = ReadFootprint(peer.Pid());
    auto peerThreadsAfter = PerThread(peer.Pid());
    if (peerBefore && peerAfter && peerMem) {
      printf("qemu-ga over the same window:\n  CPU time %.1f ms; context switches %ld\n%s  %s\n",
             (peerAfter->cpuSeconds - peerBefore->cpuSeconds) * 1e3,
             peerAfter->voluntary + peerAfter->nonvoluntary - peerBefore->voluntary -
                 peerBefore->nonvoluntary,
             ThreadLines(peerThreadsAfter, peerThreadsBefore, nullptr).c_str(),
             Memory(*peerMem).c_str());
    }
  }
  printf("  brensvc RSS: %ld KiB (%.2f MiB; goal under 10 MiB)   %s\n", mem->rssKiB,
         mem->rssKiB / 1024.0, mem->rssKiB < kRssGoalKiB ? "met" : "NOT met");
  printf("  brensvc USS: %ld KiB (%.2f MiB; goal at most 3 MiB)   %s\n", mem->ussKiB,
         mem->ussKiB / 1024.0, mem->ussKiB <= kUssGoalKiB ? "met" : "NOT met");
  const bool quiet = vol + nonvol == 0 && ended == 0;
  printf("  wake-ups at rest: %s (goal: none but the timers, and none is due in the window)   "
         "%s\n",
         quiet ? "none" : "some", quiet ? "met" : "NOT met");

  std::optional<int> svc = service.Stop(SIGTERM);
  if (peer.Running()) {
    peer.Stop(SIGTERM);
  }
  host.WriteLine("quit");
  host.Stop(0);
  return quiet && firstMet && mem->rssKiB < kRssGoalKiB && mem->ussKiB <= kUssGoalKiB &&
                 svc == 0
             ? 0
             : 1;
}

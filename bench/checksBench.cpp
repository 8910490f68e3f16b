// Checks per second that one nginx worker, pinned to one core, serves to the
// project's own client doing a check's two store documents: a connection per
// document (PantrelClient_GetContent, as a check made them before runs had a
// connection of their own) against one kept-alive connection per check (a
// PantrelSession, as a check run makes them now).  Client threads run on the
// other cores, so that the server is what limits; each round's nginx CPU share
// says whether it did.  Rounds of the two ways alternate, pair by pair.
// Usage: bench_checks [SECONDS_PER_ROUND [THREADS]]   (default 2 s, 12 threads)
#include <linux/magic.h>
#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include <brentools/brentools.h>

#include "benchSupport.h"
#include "pairedTimes.h"

using namespace bench;

namespace {

constexpr int kPairs = 7;
constexpr double kGoal = 0.5; // time per check against today's: at least twice the checks
constexpr double kPerChecks = 1000; // PairedTimes' figures are for this many checks
constexpr double kSaturated = 0.9;  // nginx's CPU share below which the client limited

const std::string kResource = "brennic/apps/brentools/windows32/";
const std::string kCollection = "/" + kResource + "metadata.json";
const std::string kLeaf = "/" + kResource + "12.4.7/metadata.json";

std::string NginxConf(const std::string &dir, const std::string &store, int port) {
  std::string conf;
  // the one process is the worker: nothing else of nginx's takes the core
  conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  conf += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n";
  conf += "events { worker_connections 4096; }\nhttp {\n  access_log off;\n";
  for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + t + "_temp_path " + dir + "/" + t + ";\n";
  }
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " backlog=4096;\n";
  conf += "    root " + store + ";\n";
  conf += "    location = /status { stub_status; }\n  }\n}\n";
  return conf;
}

// nginx's own count of accepted connections and of requests
struct ServerCounts {
  long accepted = 0, requests = 0;
};

std::optional<ServerCounts> ReadCounts(const std::string &statusUrl) {
  std::string out;
  if (!Run({"curl", "-sf", statusUrl}, &out)) {
    return std::nullopt;
  }
  // "Active connections: 1 \nserver accepts handled requests\n 12 12 40 \n..."
  ServerCounts c;
  long handled = 0;
  size_t at = out.find("requests\n");
  if (at == std::string::npos ||
      sscanf(out.c_str() + at + 9, "%ld %ld %ld", &c.accepted, &handled, &c.requests) != 3) {
    return std::nullopt;
  }
  return c;
}

struct Round {
  double checksPerSecond = 0;
  long failed = 0;
  double serverCpuShare = 0;     // of one core, over the round
  double connectionsPerCheck = 0; // as nginx counted them
};

enum class Way {
  PerDocument, // a connection per document: PantrelClient_GetContent
  PerCheck,    // one connection per check: a session per check, as a run makes it
  PerThread,   // one connection for all of a thread's checks: the bound, no guest's way
};

// One check: both documents, each into a file of the thread's own.
// threadSession: the thread's, for Way::PerThread
bool Check(Way way, PantrelSession *threadSession, const std::string &collection,
           const std::string &leaf) {
  if (way == Way::PerDocument) {
    return PantrelClient_GetContent(kCollection.c_str(), collection.c_str(), nullptr, nullptr) ==
               PANTREL_OK &&
           PantrelClient_GetContent(kLeaf.c_str(), leaf.c_str(), nullptr, nullptr) == PANTREL_OK;
  }
  PantrelSession *session = way == Way::PerThread ? threadSession : PantrelClient_SessionNew();
  bool ok = PantrelClient_SessionGetContent(session, kCollection.c_str(), collection.c_str(), 0,
                                            nullptr, nullptr) == PANTREL_OK &&
            PantrelClient_SessionGetContent(session, kLeaf.c_str(), leaf.c_str(), 0, nullptr,
                                            nullptr) == PANTREL_OK;
  if (way == Way::PerCheck) {
    PantrelClient_SessionFree(session);
  }
  return ok;
}

std::optional<Round> RunRound(Way way, double seconds, int threads, const std::string &out,
                              pid_t nginx, const std::string &statusUrl) {
  std::optional<ServerCounts> before = ReadCounts(statusUrl);
  std::optional<ProcStats> cpuBefore = ReadProcStats(nginx);
  std::atomic<long> checks{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; i++) {
    workers.emplace_back([&, i] {
      const std::string collection = out + "/t" + std::to_string(i) + "-collection.json";
      const std::string leaf = out + "/t" + std::to_string(i) + "-leaf.json";
      long mine = 0, bad = 0;
      PantrelSession *threadSession =
          way == Way::PerThread ? PantrelClient_SessionNew() : nullptr;
      while (std::chrono::steady_clock::now() < deadline) {
        if (Check(way, threadSession, collection, leaf)) {
          mine++;
        } else {
          bad++;
        }
      }
      PantrelClient_SessionFree(threadSession);
      checks += mine;
      failed += bad;
    });
  }
  for (auto &w : workers) {
    w.join();
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::optional<ProcStats> cpuAfter = ReadProcStats(nginx);
  std::optional<ServerCounts> after = ReadCounts(statusUrl);
  if (!before || !after || !cpuBefore || !cpuAfter || checks.load() == 0) {
    fprintf(stderr, "a round without checks, or nginx's counts unreadable\n");
    return std::nullopt;
  }
  Round r;
  r.checksPerSecond = checks.load() / took;
  r.failed = failed.load();
  r.serverCpuShare = (cpuAfter->cpuSeconds - cpuBefore->cpuSeconds) / took;
  // the status request that read "before" is counted in "after"
  r.connectionsPerCheck =
      static_cast<double>(after->accepted - before->accepted - 1) / static_cast<double>(checks);
  return r;
}

// The client's copies of the documents, on a tmpfs when there is one: each
// check rewrites its files, and on a disk mounted with "discard" each
// truncation waits for the device, which would make the client, not the
// server, the limit.
class ClientFiles {
public:
  explicit ClientFiles(const std::string &fallback) {
    struct statfs fs;
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
      std::string tmpl = "/dev/shm/pt-checks-bench-XXXXXX";
      if (mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
        own_ = true;
        return;
      }
    }
    path_ = fallback;
    g_mkdir_with_parents(path_.c_str(), 0700);
  }
  ~ClientFiles() {
    if (!own_) {
      return; // the benchmark's folder goes with everything in it
    }
    if (GDir *d = g_dir_open(path_.c_str(), 0, nullptr)) {
      while (const char *name = g_dir_read_name(d)) {
        unlink((path_ + "/" + name).c_str());
      }
      g_dir_close(d);
    }
    rmdir(path_.c_str());
  }
  ClientFiles(const ClientFiles &) = delete;
  ClientFiles &operator=(const ClientFiles &) = delete;
  const std::string &Path() const { return path_; }

private:
  std::string path_;
  bool own_ = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 2;
  const int threads = argc > 2 ? atoi(argv[2]) : 12;
  if (seconds <= 0 || seconds > 600 || threads < 1 || threads > 256) {
    fprintf(stderr, "usage: bench_checks [SECONDS_PER_ROUND [THREADS 1..256]]\n");
    return 2;
  }
  // nginx on the first core this process may use, the client on the others
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
    fprintf(stderr, "needs two cores: one for nginx, the others for the client\n");
    return 1;
  }
  int serverCpu = 0;
  while (!CPU_ISSET(serverCpu, &allowed)) {
    serverCpu++;
  }
  cpu_set_t clientCpus = allowed;
  CPU_CLR(serverCpu, &clientCpus);

  Folder f("pt-checks-bench");
  if (!f.Ok()) {
    return 1;
  }
  std::optional<Signer> signer = MakeSigner(f.Path());
  if (!signer || !Publish(f / "store", PT_INSTALLER_PATH, "12.4.7", *signer)) {
    return 1;
  }
  const std::string nginxDir = f / "nginx";
  g_mkdir_with_parents(nginxDir.c_str(), 0755);
  ClientFiles clientFiles(f / "out");
  const std::string &out = clientFiles.Path();
  const int port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string statusUrl = base + "status";
  Child nginx;
  if (!WriteFile(nginxDir + "/nginx.conf", NginxConf(nginxDir, f / "store", port)) ||
      !nginx.Start({"taskset", "-c", std::to_string(serverCpu), "nginx", "-p", nginxDir, "-c",
                    nginxDir + "/nginx.conf", "-e", nginxDir + "/error.log"},
                   nginxDir + "/nginx.out")) {
    return 1;
  }
  if (!WaitUntil([&] { return ReadCounts(statusUrl).has_value(); }, 10s, 50ms)) {
    fprintf(stderr, "nginx does not answer (see %s)\n", nginxDir.c_str());
    return 1;
  }
  if (sched_setaffinity(0, sizeof clientCpus, &clientCpus) != 0) {
    perror("sched_setaffinity");
    return 1;
  }
  GKeyFile *config = g_key_file_new();
  g_key_file_set_string(config, "brentools", "pantrel-url", base.c_str());
  BrenTools_SetConfig(config);

  // warm-up: the store in the page cache, both ways proven to work
  bool ok = RunRound(Way::PerDocument, 0.5, threads, out, nginx.Pid(), statusUrl).has_value() &&
            RunRound(Way::PerCheck, 0.5, threads, out, nginx.Pid(), statusUrl).has_value();
  PairedTimes paired("one connection per check (session)", "a connection per document (today)");
  std::vector<double> rateOne, rateEach, cpuOne, cpuEach, connOne, connEach;
  long failed = 0;
  for (int pair = 0; ok && pair < kPairs; pair++) {
    std::optional<Round> one, each;
    // the order swaps every pair, so that neither way always goes first
    for (int side = 0; side < 2 && ok; side++) {
      const bool oneConnection = (side == 0) == (pair % 2 == 0);
      std::optional<Round> r = RunRound(oneConnection ? Way::PerCheck : Way::PerDocument, seconds,
                                        threads, out, nginx.Pid(), statusUrl);
      ok = r.has_value();
      (oneConnection ? one : each) = r;
    }
    if (!ok) {
      break;
    }
    paired.Add(kPerChecks / one->checksPerSecond, kPerChecks / each->checksPerSecond);
    rateOne.push_back(one->checksPerSecond);
    rateEach.push_back(each->checksPerSecond);
    cpuOne.push_back(one->serverCpuShare);
    cpuEach.push_back(each->serverCpuShare);
    connOne.push_back(one->connectionsPerCheck);
    connEach.push_back(each->connectionsPerCheck);
    failed += one->failed + each->failed;
  }
  // what the server gives when connections cost it nothing: the ceiling
  // of anything a client can do about connections
  std::optional<Round> bound;
  if (ok) {
    bound = RunRound(Way::PerThread, seconds, threads, out, nginx.Pid(), statusUrl);
    ok = bound.has_value();
  }
  BrenTools_SetConfig(nullptr);
  g_key_file_unref(config);
  nginx.Stop(SIGTERM);
  if (!ok) {
    return 1;
  }

  printf("one nginx worker on core %d, the client's %d threads on %d other cores, %.1f s rounds; "
         "a check: %s and %s, written below %s\n",
         serverCpu, threads, CPU_COUNT(&clientCpus), seconds, kCollection.c_str(), kLeaf.c_str(),
         out.c_str());
  const bool met = paired.Print("time per 1,000 checks", kGoal);
  printf("  checks per second, median: %.0f with one connection per check, %.0f with a connection "
         "per document: %.2fx  (goal: at least %.1fx)\n",
         Median(rateOne), Median(rateEach), Median(rateOne) / Median(rateEach), 1 / kGoal);
  printf("  connections per check as nginx counted them, median: %.2f and %.2f\n", Median(connOne),
         Median(connEach));
  printf("  nginx's CPU share of its core, median: %.0f%% and %.0f%%%s\n", Median(cpuOne) * 100,
         Median(cpuEach) * 100,
         Median(cpuOne) < kSaturated || Median(cpuEach) < kSaturated
             ? "  (below 90%: the client, not the server, limited that side)"
             : "");
  // per check the server pays for its connections (C each) and its two
  // requests (R each): 2C + 2R against C + 2R, a ratio below 2 however
  // small R is; the bound (R alone) gives C and R in server CPU time
  const double perCheckUs = 1e6 * Median(cpuOne) / Median(rateOne);
  const double perDocumentUs = 1e6 * Median(cpuEach) / Median(rateEach);
  printf("  nginx's CPU per check: %.1f us with one connection per check, %.1f us with a "
         "connection per document: %.2fx\n",
         perCheckUs, perDocumentUs, perDocumentUs / perCheckUs);
  printf("  one connection kept for all of a thread's checks (the ceiling, no guest's way): %.0f "
         "checks per second, nginx at %.0f%%, %.1f us per check\n",
         bound->checksPerSecond, bound->serverCpuShare * 100,
         1e6 * bound->serverCpuShare / bound->checksPerSecond);
  failed += bound->failed;
  printf("  failed checks: %ld\n", failed);
  return met && failed == 0 ? 0 : 1;
}

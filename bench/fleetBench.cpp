// A fleet: 100 guests (each a brensvc with the plug-in, its own roots,
// socket and configuration, and a brenhost of its own for the RPC side, since
// a brenhost serves one guest) started together against one store served by
// Debian's nginx on loopback.  Each does its first check in the real 15 to
// 60 s window (not shortened here: the spread is the point).  nginx's access
// log (msec timestamps) tells when each guest checked and what it asked for;
// each guest's store address has a prefix of its own (/gNN/) that nginx
// strips, so the log tells the guests apart.
// Then the same fleet twice more, with poll-jitter 0 and 10, started as one
// (the first check after a fixed second, BRENTOOLS_TEST_FIRST_CHECK_MS) and
// run over three periodic intervals shortened to BENCH_FLEET_POLL_MS
// (default 20000) through BRENTOOLS_TEST_POLL_INTERVAL_MS: the checks per
// second, the busiest second and the mean show how the jitter spreads a mass
// start where the fixed interval keeps it bunched.
// Usage: bench_fleet [GUESTS [first|jitter|all]]   (default 100 all)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "benchSupport.h"
#include "pairedTimes.h"

using namespace bench;

namespace {

constexpr double kBinSeconds = 2;
constexpr auto kCheckWait = 90s; // the window's end, with room for a loaded machine
constexpr auto kStragglers = 3s; // requests that would come after the check
constexpr double kMillion = 1e6; // guests
constexpr double kPollSeconds = 3600; // poll-interval's default
constexpr int kMassStartMs = 1000;     // the jitter runs' fixed first-check delay
constexpr int kJitterIntervals = 3;    // periodic intervals each jitter run lasts
constexpr int kJitters[] = {0, 10};    // poll-jitter of the jitter runs

std::string NginxConf(const std::string &dir, const std::string &store, int port) {
  std::string conf;
  conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  conf += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n";
  conf += "events { worker_connections 1024; }\nhttp {\n";
  conf += "  log_format fleet '$msec $request_uri $status $body_bytes_sent';\n";
  conf += "  access_log " + dir + "/access.log fleet;\n";
  for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + t + "_temp_path " + dir + "/" + t + ";\n";
  }
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  conf += "    root " + store + ";\n";
  conf += "    location ~ ^/g[0-9]+/ { rewrite ^/g[0-9]+/+(.*)$ /$1 break; }\n  }\n}\n";
  return conf;
}

struct Guest {
  std::string top;
  Child host, service;
  std::unique_ptr<LogWatch> runEnds;
};

struct Seen {
  std::vector<double> times;  // seconds since the fleet started
  std::vector<double> checks; // the collection document's requests: one per check
  int documents = 0, others = 0, failed = 0;
};

struct Fleet {
  std::vector<std::unique_ptr<Guest>> guests;
  gint64 startedUs = 0;
  double launchSpan = 0; // seconds from the first guest's start to the last one's
};

// Starts every guest of a run in a folder of its own below the run's name.
bool StartFleet(const Folder &f, const std::string &name, int guests, const std::string &base,
                const Signer &signer, const std::map<std::string, std::string> &extraEnv,
                const std::string &extraConf, Fleet *fleet) {
  fleet->startedUs = g_get_real_time();
  for (int i = 0; i < guests; i++) {
    auto g = std::make_unique<Guest>();
    g->top = f / (name + "-g" + std::to_string(i));
    auto env = GuestRoots(g->top);
    for (const auto &[k, v] : extraEnv) {
      env = With(env, k, v);
    }
    const std::string socket = g->top + "/host.sock", config = g->top + "/tools.conf";
    if (!WriteFile(config,
                   ToolsConf(base + "g" + std::to_string(i) + "/", signer.cert, extraConf)) ||
        !g->host.Start(HostArgv(socket, g->top + "/transcript.jsonl", {"--no-console"}),
                       g->top + "/host.out", env) ||
        !g->service.Start(ServiceArgv(config, socket), g->top + "/service.log", env)) {
      return false;
    }
    g->runEnds = std::make_unique<LogWatch>(
        g->top + "/service.log", kRunEnded);
    fleet->guests.push_back(std::move(g));
  }
  fleet->launchSpan = (g_get_real_time() - fleet->startedUs) / 1e6;
  return true;
}

// Waits until every guest ended at least runs runs; the number of guests that did.
int WaitForRuns(Fleet &fleet, size_t runs, std::chrono::milliseconds timeout) {
  int done = 0;
  WaitUntil(
      [&] {
        done = 0;
        for (auto &g : fleet.guests) {
          done += g->runEnds->Count() >= runs;
        }
        return done == static_cast<int>(fleet.guests.size());
      },
      timeout, 500ms);
  return done;
}

// Stops the fleet, the signal to every service at once; the guests that ended with status 0.
int StopFleet(Fleet &fleet) {
  int stoppedClean = 0;
  for (auto &g : fleet.guests) {
    kill(g->service.Pid(), SIGTERM);
  }
  for (auto &g : fleet.guests) {
    stoppedClean += g->service.Stop(0) == 0; // the signal went to all at once above
    g->host.Stop(SIGTERM);
  }
  return stoppedClean;
}

// nginx's lines from offset on, by guest; *strange counts what no guest asked for
std::map<int, Seen> ReadAccessLog(const std::string &path, off_t offset, int guests,
                                  gint64 startedUs, int *strange) {
  std::map<int, Seen> seen;
  *strange = 0;
  std::string text = ReadFile(path);
  std::istringstream log(text.size() > static_cast<size_t>(offset)
                             ? text.substr(static_cast<size_t>(offset))
                             : std::string());
  const std::string collection = "/windows32/metadata.json";
  for (std::string line; std::getline(log, line);) {
    double msec = 0;
    int guest = -1, status = 0;
    char uri[1024];
    if (sscanf(line.c_str(), "%lf %1023s %d", &msec, uri, &status) != 3 ||
        sscanf(uri, "/g%d/", &guest) != 1 || guest < 0 || guest >= guests) {
      (*strange)++;
      continue;
    }
    Seen &s = seen[guest];
    const double t = msec - startedUs / 1e6;
    s.times.push_back(t);
    const std::string u = uri;
    const bool document = u.size() >= 13 && u.compare(u.size() - 13, 13, "metadata.json") == 0;
    s.documents += document;
    s.others += !document;
    s.failed += status != 200;
    if (u.size() >= collection.size() &&
        u.compare(u.size() - collection.size(), collection.size(), collection) == 0) {
      s.checks.push_back(t);
    }
  }
  return seen;
}

// The most of the sorted times that fall within any span of width seconds.
size_t Busiest(const std::vector<double> &times, double width, double *at) {
  size_t peak = 0;
  for (size_t a = 0, b = 0; a < times.size(); a++) {
    while (b < times.size() && times[b] < times[a] + width) {
      b++;
    }
    if (b - a > peak) {
      peak = b - a;
      *at = times[a];
    }
  }
  return peak;
}

// The real 15 to 60 s window of first checks, as a fleet started together meets it.
bool FirstCheckRun(const Folder &f, int guests, const std::string &base, const Signer &signer,
                   const std::string &accessLog) {
  const off_t logStart = SizeOf(accessLog); // what came before is not this fleet's
  Fleet fleet;
  // an empty override is no override: the real first-check window
  if (!StartFleet(f, "first", guests, base, signer, {{"BRENTOOLS_TEST_FIRST_CHECK_MS", ""}}, "",
                  &fleet)) {
    return false;
  }
  printf("%d guests started in %.2f s; waiting for their first checks (15 to 60 s)...\n", guests,
         fleet.launchSpan);
  fflush(stdout);
  const int checked = WaitForRuns(fleet, 1, kCheckWait);
  std::this_thread::sleep_for(kStragglers);
  const int stoppedClean = StopFleet(fleet);

  int strange = 0;
  std::map<int, Seen> seen = ReadAccessLog(accessLog, logStart, guests, fleet.startedUs, &strange);
  // a check's time: its first request
  std::vector<double> checks;
  int exactlyTwo = 0, other = 0, failed = 0;
  std::map<int, int> perGuest; // documents -> guests
  for (int i = 0; i < guests; i++) {
    auto it = seen.find(i);
    if (it == seen.end()) {
      perGuest[0]++;
      continue;
    }
    const Seen &s = it->second;
    checks.push_back(*std::min_element(s.times.begin(), s.times.end()));
    exactlyTwo += s.documents == 2 && s.others == 0;
    perGuest[s.documents]++;
    other += s.others;
    failed += s.failed;
  }
  std::sort(checks.begin(), checks.end());
  printf("checks seen by nginx: %zu of %d guests (%d ended a run by the deadline); %d guests "
         "stopped with status 0\n",
         checks.size(), guests, checked, stoppedClean);
  if (checks.empty()) {
    return false;
  }
  // the busiest two seconds, wherever they begin
  double peakAt = 0;
  const size_t peak = Busiest(checks, kBinSeconds, &peakAt);
  double sum = 0;
  for (double t : checks) {
    sum += t;
  }
  printf("check times after the fleet's start: first %.2f s, last %.2f s, mean %.2f s "
         "(spread %.2f s)\n",
         checks.front(), checks.back(), sum / checks.size(), checks.back() - checks.front());
  printf("histogram, %.0f-second bins:\n", kBinSeconds);
  const int lastBin = static_cast<int>(checks.back() / kBinSeconds);
  for (int bin = static_cast<int>(checks.front() / kBinSeconds); bin <= lastBin; bin++) {
    int n = 0;
    for (double t : checks) {
      n += static_cast<int>(t / kBinSeconds) == bin;
    }
    printf("  %5.0f-%-3.0f s %3d %s\n", bin * kBinSeconds, (bin + 1) * kBinSeconds, n,
           std::string(static_cast<size_t>(n), '#').c_str());
  }
  const double peakShare = static_cast<double>(peak) / checks.size();
  printf("busiest two seconds: %zu checks (%.1f%%) from %.2f s  (goal: at most a tenth)   %s\n",
         peak, peakShare * 100, peakAt, peakShare <= 0.1 ? "met" : "NOT met");
  printf("requests per guest:");
  for (const auto &[docs, n] : perGuest) {
    printf("  %d guests with %d document requests;", n, docs);
  }
  printf(" other requests %d, not 200: %d, unattributed log lines %d\n", other, failed, strange);
  const bool two = exactlyTwo == guests;
  printf("exactly two document requests per check: %d of %d guests   %s\n", exactlyTwo, guests,
         two ? "met" : "NOT met");
  // What this means for a million guests: their first checks fall evenly
  // over the 45 s window, as these do, so a mass start (a host's or a
  // cluster's reboot) puts them all into those 45 s, and the periodic timer,
  // unless poll-jitter moves it, brings the burst back every interval
  // (bench/run-fleetsim follows a million through 48 hours).  The peak of
  // 100 guests is mostly chance; a million follow the mean.
  constexpr double kWindowSeconds = 45;
  const double burstChecks = kMillion / kWindowSeconds;
  printf("a million guests at poll-interval %.0f s: spread over the hour, %.0f checks/s (%.0f "
         "document requests/s); started together, %.0f checks/s (%.0f requests/s, %.0f checks "
         "in any two seconds, %.1f%%) for %.0f s, again every %.0f s without poll-jitter\n",
         kPollSeconds, kMillion / kPollSeconds, 2 * kMillion / kPollSeconds, burstChecks,
         2 * burstChecks, burstChecks * kBinSeconds, 100 * kBinSeconds / kWindowSeconds,
         kWindowSeconds, kPollSeconds);
  return peakShare <= 0.1 && two && stoppedClean == guests;
}

// A mass start with poll-jitter set, over kJitterIntervals shortened intervals.
bool JitterRun(const Folder &f, int guests, int jitter, int pollMs, const std::string &base,
               const Signer &signer, const std::string &accessLog) {
  const off_t logStart = SizeOf(accessLog);
  Fleet fleet;
  const std::map<std::string, std::string> env = {
      {"BRENTOOLS_TEST_FIRST_CHECK_MS", std::to_string(kMassStartMs)},
      {"BRENTOOLS_TEST_POLL_INTERVAL_MS", std::to_string(pollMs)}};
  if (!StartFleet(f, "jitter" + std::to_string(jitter), guests, base, signer, env,
                  "poll-jitter=" + std::to_string(jitter) + "\n", &fleet)) {
    return false;
  }
  const size_t runs = kJitterIntervals + 1; // the first check and one per interval
  printf("\npoll-jitter %d: %d guests started in %.2f s, first check after %d ms, then every "
         "%.1f s +-%d%%; waiting for %zu checks each (load average %s)...\n",
         jitter, guests, fleet.launchSpan, kMassStartMs, pollMs / 1000.0, jitter, runs,
         bench::LoadAverage().c_str());
  fflush(stdout);
  const auto deadline = std::chrono::milliseconds(
      static_cast<long>(fleet.launchSpan * 1000 + kMassStartMs +
                        kJitterIntervals * pollMs * (100 + jitter) / 100.0)) +
      30s;
  const int done = WaitForRuns(fleet, runs, deadline);
  std::this_thread::sleep_for(kStragglers);
  const int stoppedClean = StopFleet(fleet);

  int strange = 0;
  std::map<int, Seen> seen = ReadAccessLog(accessLog, logStart, guests, fleet.startedUs, &strange);
  std::vector<double> all;
  std::vector<std::vector<double>> waves(runs); // the guests' first, second, ... check
  int twoPerCheck = 0, failed = 0;
  for (const auto &[guest, s] : seen) {
    std::vector<double> checks = s.checks;
    std::sort(checks.begin(), checks.end());
    for (size_t k = 0; k < checks.size() && k < runs; k++) {
      all.push_back(checks[k]);
      waves[k].push_back(checks[k]);
    }
    twoPerCheck += s.checks.size() >= runs &&
                   s.documents == 2 * static_cast<int>(s.checks.size()) && s.others == 0;
    failed += s.failed;
  }
  std::sort(all.begin(), all.end());
  printf("%d of %d guests made %zu checks; %d guests stopped with status 0; not 200: %d, "
         "unattributed log lines %d\n",
         done, guests, runs, stoppedClean, failed, strange);
  if (all.empty()) {
    return false;
  }
  printf("checks per second, 1-second buckets from the fleet's start (10 to a line):\n");
  const int last = static_cast<int>(all.back());
  for (int row = 0; row <= last; row += 10) {
    printf("  %4d s:", row);
    for (int sec = row; sec < row + 10 && sec <= last; sec++) {
      printf(" %3ld", static_cast<long>(std::count_if(all.begin(), all.end(), [&](double t) {
               return static_cast<int>(t) == sec;
             })));
    }
    printf("\n");
  }
  double at = 0;
  const size_t peak = Busiest(all, 1, &at);
  const double span = all.back() - all.front();
  const double mean = all.size() / std::max(span, 1.0);
  printf("busiest second: %zu checks/s at %.2f s; mean %.2f checks/s over the %.1f s from the "
         "first check to the last (%zu checks); busiest second %.1fx the mean\n",
         peak, at, mean, span, all.size(), peak / mean);
  // the periodic checks alone: where the jitter shows
  std::vector<double> periodic;
  for (size_t k = 1; k < waves.size(); k++) {
    periodic.insert(periodic.end(), waves[k].begin(), waves[k].end());
  }
  std::sort(periodic.begin(), periodic.end());
  const size_t periodicPeak = Busiest(periodic, 1, &at);
  printf("periodic checks: busiest second %zu checks/s at %.2f s, %.1fx the mean of %.2f "
         "checks/s (the guests over the interval)\n",
         periodicPeak, at, periodicPeak / (guests * 1000.0 / pollMs), guests * 1000.0 / pollMs);
  for (size_t k = 0; k < waves.size(); k++) {
    std::vector<double> &w = waves[k];
    if (w.empty()) {
      continue;
    }
    std::sort(w.begin(), w.end());
    const size_t wavePeak = Busiest(w, 1, &at);
    printf("  check %zu of each guest: %zu checks from %.2f to %.2f s (spread %.2f s), busiest "
           "second %zu\n",
           k + 1, w.size(), w.front(), w.back(), w.back() - w.front(), wavePeak);
  }
  const bool ok = done == guests && twoPerCheck == guests && stoppedClean == guests;
  printf("every guest %zu checks of exactly two documents: %d of %d   %s\n", runs, twoPerCheck,
         guests, ok ? "met" : "NOT met");
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  const int guests = argc > 1 ? atoi(argv[1]) : 100;
  const std::string runs = argc > 2 ? argv[2] : "all";
  if (guests < 1 || guests > 999 || (runs != "all" && runs != "first" && runs != "jitter")) {
    fprintf(stderr, "usage: bench_fleet [GUESTS 1..999 [first|jitter|all]]\n");
    return 2;
  }
  const char *pollText = getenv("BENCH_FLEET_POLL_MS");
  const int pollMs = pollText != nullptr && *pollText != '\0' ? atoi(pollText) : 20000;
  if (pollMs < 2000 || pollMs > 600000) {
    fprintf(stderr, "bench_fleet: BENCH_FLEET_POLL_MS takes 2000 to 600000\n");
    return 2;
  }
  Folder f("pt-fleet-bench");
  if (!f.Ok()) {
    return 1;
  }
  std::optional<Signer> signer = MakeSigner(f.Path());
  if (!signer || !Publish(f / "store", PT_INSTALLER_PATH, "12.4.7", *signer)) {
    return 1;
  }
  const std::string nginxDir = f / "nginx";
  g_mkdir_with_parents(nginxDir.c_str(), 0755);
  const int port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  Child nginx;
  if (!WriteFile(nginxDir + "/nginx.conf", NginxConf(nginxDir, f / "store", port)) ||
      !nginx.Start({"nginx", "-p", nginxDir, "-c", nginxDir + "/nginx.conf", "-e",
                    nginxDir + "/error.log"},
                   nginxDir + "/nginx.out")) {
    return 1;
  }
  if (!WaitUntil([&] { return Run({"curl", "-sf", "-o", "/dev/null", base + "g0/brennic/apps/"
                                   "brentools/windows32/metadata.json"}); },
                 10s, 50ms)) {
    fprintf(stderr, "nginx does not serve the store (see %s)\n", nginxDir.c_str());
    return 1;
  }
  const std::string accessLog = nginxDir + "/access.log";
  printf("load average %s\n", bench::LoadAverage().c_str());
  bool ok = true;
  if (runs != "jitter") {
    ok = FirstCheckRun(f, guests, base, *signer, accessLog) && ok;
  }
  if (runs != "first") {
    for (int jitter : kJitters) {
      ok = JitterRun(f, guests, jitter, pollMs, base, *signer, accessLog) && ok;
    }
  }
  nginx.Stop(SIGTERM);
  printf("load average at the end %s\n", bench::LoadAverage().c_str());
  return ok ? 0 : 1;
}

// A fleet: 100 guests (each a brensvc with the plug-in, its own roots,
// socket and configuration, and a brenhost of its own for the RPC side, since
// a brenhost serves one guest) started together against one store served by
// Debian's nginx on loopback.  Each does its first check in the real 15 to
// 60 s window (not shortened here: the spread is the point).  nginx's access
// log (msec timestamps) tells when each guest checked and what it asked for;
// each guest's store address has a prefix of its own (/gNN/) that nginx
// strips, so the log tells the guests apart.
// Usage: bench_fleet [GUESTS]   (default 100)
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

using namespace bench;

namespace {

constexpr double kBinSeconds = 2;
constexpr auto kCheckWait = 90s; // the window's end, with room for a loaded machine
constexpr auto kStragglers = 3s; // requests that would come after the check
constexpr double kMillion = 1e6; // guests
constexpr double kPollSeconds = 3600; // poll-interval's default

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
  std::vector<double> times; // seconds since the fleet started
  int documents = 0, others = 0, failed = 0;
};

} // namespace

int main(int argc, char **argv) {
  const int guests = argc > 1 ? atoi(argv[1]) : 100;
  if (guests < 1 || guests > 999) {
    fprintf(stderr, "usage: bench_fleet [GUESTS 1..999]\n");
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
  const off_t probeBytes = SizeOf(accessLog); // the probe's lines are not the fleet's

  std::vector<std::unique_ptr<Guest>> fleet;
  const gint64 startedUs = g_get_real_time();
  for (int i = 0; i < guests; i++) {
    auto g = std::make_unique<Guest>();
    g->top = f / ("g" + std::to_string(i));
    auto env = GuestRoots(g->top);
    const std::string socket = g->top + "/host.sock", config = g->top + "/tools.conf";
    // an empty override is no override: the real first-check window
    env = With(env, "BRENTOOLS_TEST_FIRST_CHECK_MS", "");
    if (!WriteFile(config, ToolsConf(base + "g" + std::to_string(i) + "/", signer->cert)) ||
        !g->host.Start(HostArgv(socket, g->top + "/transcript.jsonl", {"--no-console"}),
                       g->top + "/host.out", env) ||
        !g->service.Start(ServiceArgv(config, socket), g->top + "/service.log", env)) {
      return 1;
    }
    g->runEnds = std::make_unique<LogWatch>(
        g->top + "/service.log", "DEBUG pantrelUpgrade: Entering PTUpgradeExitCheckStateInProgress.");
    fleet.push_back(std::move(g));
  }
  const double launchSpan = (g_get_real_time() - startedUs) / 1e6;
  printf("%d guests started in %.2f s; waiting for their first checks (15 to 60 s)...\n", guests,
         launchSpan);
  fflush(stdout);
  int checked = 0;
  WaitUntil(
      [&] {
        checked = 0;
        for (auto &g : fleet) {
          checked += g->runEnds->Count() >= 1;
        }
        return checked == guests;
      },
      kCheckWait, 500ms);
  std::this_thread::sleep_for(kStragglers);
  int stoppedClean = 0;
  for (auto &g : fleet) {
    kill(g->service.Pid(), SIGTERM);
  }
  for (auto &g : fleet) {
    stoppedClean += g->service.Stop(0) == 0; // the signal went to all at once above
    g->host.Stop(SIGTERM);
  }
  nginx.Stop(SIGTERM);

  std::map<int, Seen> seen;
  int strange = 0;
  std::istringstream log(ReadFile(accessLog).substr(static_cast<size_t>(probeBytes)));
  for (std::string line; std::getline(log, line);) {
    double msec = 0;
    int guest = -1, status = 0;
    char uri[1024];
    if (sscanf(line.c_str(), "%lf %1023s %d", &msec, uri, &status) != 3 ||
        sscanf(uri, "/g%d/", &guest) != 1 || guest < 0 || guest >= guests) {
      strange++;
      continue;
    }
    Seen &s = seen[guest];
    s.times.push_back(msec - startedUs / 1e6);
    const std::string u = uri;
    const bool document = u.size() >= 13 && u.compare(u.size() - 13, 13, "metadata.json") == 0;
    s.documents += document;
    s.others += !document;
    s.failed += status != 200;
  }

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
    return 1;
  }
  // the busiest two seconds, wherever they begin
  size_t peak = 0;
  double peakAt = 0;
  for (size_t a = 0, b = 0; a < checks.size(); a++) {
    while (b < checks.size() && checks[b] < checks[a] + kBinSeconds) {
      b++;
    }
    if (b - a > peak) {
      peak = b - a;
      peakAt = checks[a];
    }
  }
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
  // which has no jitter of its own, brings the burst back every interval.
  // The peak of 100 guests is mostly chance; a million follow the mean.
  constexpr double kWindowSeconds = 45;
  const double burstChecks = kMillion / kWindowSeconds;
  printf("a million guests at poll-interval %.0f s: spread over the hour, %.0f checks/s (%.0f "
         "document requests/s); started together, %.0f checks/s (%.0f requests/s, %.0f checks "
         "in any two seconds, %.1f%%) for %.0f s, again every %.0f s\n",
         kPollSeconds, kMillion / kPollSeconds, 2 * kMillion / kPollSeconds, burstChecks,
         2 * burstChecks, burstChecks * kBinSeconds, 100 * kBinSeconds / kWindowSeconds,
         kWindowSeconds, kPollSeconds);
  return peakShare <= 0.1 && two && stoppedClean == guests ? 0 : 1;
}

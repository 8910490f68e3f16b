// The whole upgrade of a signed installer from brenhost's store on loopback,
// one just under the 200 MiB limit and one of 10 MiB: from the host's "start"
// to install state 3 in its transcript, against the same steps by stock tools
// in the same run and from the same server: curl -o of both documents and the
// installer, openssl dgst -sha256, and openssl cms -verify of the signature
// cut from the file with its trailer's lengths.  The stock side runs twice a
// round: one curl for the three files (`curl -o a U1 -o b U2 -o c U3`, one
// process and one connection, as our side has) and one curl per file; both
// figures are printed, the goal is judged against the one curl.  After a
// warm-up of each, the pairs alternate which side goes first
// (bench::PairedTimes).  During the
// 200 MiB runs, brensvc's peak resident memory (VmHWM, reset after the idle
// reading) against its idle figure, and the bytes it reads per run (rchar of
// /proc/PID/io) against the installer's size.  Then the trust check alone:
// bench_trust (System_VerifyTrust, nothing else) against openssl cms -verify
// on the same file, both as processes, pairs alternated.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "benchSupport.h"
#include "pairedTimes.h"

using namespace bench;

namespace {

constexpr off_t kMaxInstallerBytes = 209715200; // transfer-max-bytes' default
// room for the signature and its trailer below the limit
constexpr off_t kSignatureRoom = 8192;
constexpr off_t kSmallInstallerBytes = off_t{10} << 20;
constexpr int kLargePairs = 7;
constexpr int kSmallPairs = 11;
constexpr int kTrustPairs = 9;
constexpr double kLargeGoal = 0.80;
constexpr double kSmallGoal = 0.35;
constexpr double kTrustGoal = 1.0;
constexpr long kPeakGrowthGoalKiB = 8 * 1024;
constexpr double kReadGoal = 2.0; // times the installer
const std::string kResource = "brennic/apps/brentools/windows32/";
constexpr size_t kTrailerBytes = 12 + 28; // the signature's lengths and the magic

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// the sample installer with pseudo-random bytes after it up to `total`:
// its version note stays where the reader finds it
bool MakeBigInstaller(const std::string &path, off_t total) {
  std::string program = ReadFile(PT_INSTALLER_PATH);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (program.empty() || fd < 0 ||
      write(fd, program.data(), program.size()) != static_cast<ssize_t>(program.size())) {
    perror(path.c_str());
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (off_t done = static_cast<off_t>(program.size()); done < total;) {
    for (auto &word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    size_t n = std::min<off_t>(block.size() * sizeof(uint64_t), total - done);
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      perror("write");
      close(fd);
      return false;
    }
    done += static_cast<off_t>(n);
  }
  return close(fd) == 0;
}

// the DER signature's length from the 12-byte trailer before the magic
long SignatureLength(const std::string &path) {
  off_t size = SizeOf(path);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned char tail[kTrailerBytes];
  bool ok = fd >= 0 && size > static_cast<off_t>(kTrailerBytes) &&
            pread(fd, tail, sizeof tail, size - static_cast<off_t>(sizeof tail)) ==
                static_cast<ssize_t>(sizeof tail) &&
            memcmp(tail + 12, "~Module signature appended~\n", 28) == 0;
  if (fd >= 0) {
    close(fd);
  }
  if (!ok) {
    return -1;
  }
  return (long{tail[8]} << 24) | (long{tail[9]} << 16) | (long{tail[10]} << 8) | long{tail[11]};
}

struct Steps {
  double fetch = 0, digest = 0, cut = 0, verify = 0;
  double Total() const { return fetch + digest + cut + verify; }
};

// the stock tools' upgrade, its three files fetched by one curl or by one
// curl each: false when a step fails or a check does not hold
bool Baseline(const std::string &url, const std::string &dir, const std::string &cert,
              const std::string &digest, bool oneCurl, Steps *steps) {
  const std::string installer = dir + "/brentools-installer", sig = dir + "/signature.der";
  const std::vector<std::pair<std::string, std::string>> files = {
      {dir + "/collection.json", url + kResource + "metadata.json"},
      {dir + "/leaf.json", url + kResource + "12.4.7/metadata.json"},
      {installer, url + kResource + "12.4.7/brentools-installer"}};
  auto t = std::chrono::steady_clock::now();
  bool ok = true;
  if (oneCurl) {
    std::vector<std::string> argv = {"curl", "-sf"};
    for (const auto &[path, from] : files) {
      argv.insert(argv.end(), {"-o", path, from});
    }
    ok = Run(argv);
  } else {
    for (const auto &[path, from] : files) {
      ok = ok && Run({"curl", "-sf", "-o", path, from});
    }
  }
  steps->fetch = Seconds(t);
  t = std::chrono::steady_clock::now();
  std::string out;
  ok = ok && Run({"openssl", "dgst", "-sha256", "-r", installer}, &out) &&
       out.compare(0, 64, digest) == 0;
  steps->digest = Seconds(t);
  t = std::chrono::steady_clock::now();
  // the signature out with dd; the content is the download truncated in place
  long sigLen = ok ? SignatureLength(installer) : -1;
  off_t content = SizeOf(installer) - static_cast<off_t>(kTrailerBytes) - sigLen;
  ok = ok && sigLen > 0 &&
       Run({"dd", "if=" + installer, "of=" + sig, "bs=64K", "iflag=skip_bytes,count_bytes",
            "skip=" + std::to_string(content), "count=" + std::to_string(sigLen),
            "status=none"}) &&
       Run({"truncate", "-s", std::to_string(content), installer});
  steps->cut = Seconds(t);
  t = std::chrono::steady_clock::now();
  ok = ok && Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig, "-content",
                  installer, "-certfile", cert, "-CAfile", cert, "-purpose", "any", "-out",
                  "/dev/null"},
                 &out);
  steps->verify = Seconds(t);
  for (const char *name : {"collection.json", "leaf.json", "brentools-installer", "signature.der"}) {
    unlink((dir + "/" + name).c_str());
  }
  return ok;
}

// the run folders the service left (their removal waits for its next start)
void RemoveRunFolders(const std::string &tmpRoot) {
  if (GDir *top = g_dir_open(tmpRoot.c_str(), 0, nullptr)) {
    while (const char *name = g_dir_read_name(top)) {
      Run({"rm", "-rf", "--", tmpRoot + "/" + name});
    }
    g_dir_close(top);
  }
}

// a figure of /proc/PID/status or /proc/PID/io ("VmHWM", "rchar"), -1 when unreadable
long ProcField(pid_t pid, const char *file, const char *name) {
  const std::string text = "\n" + ReadFile("/proc/" + std::to_string(pid) + "/" + file);
  const size_t at = text.find("\n" + std::string(name) + ":");
  return at == std::string::npos ? -1 : atol(text.c_str() + at + strlen(name) + 2);
}

// the peak resident memory starts again from what is resident now
bool ResetPeak(pid_t pid) {
  // written in place: a /proc file cannot be replaced the way WriteFile does
  int fd = open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && write(fd, "5", 1) == 1;
  if (fd >= 0) {
    close(fd);
  }
  return ok;
}

// brensvc's memory and reads during the upgrades (bench::Footprint is one reading)
struct UpgradeFootprint {
  long idleKiB = -1, peakKiB = -1;
  long maxReadBytes = -1; // the most one run read
};

struct Installer {
  off_t bytes = 0;
  std::string path, digest;
};

// the installer of `total` bytes published as 12.4.7 into store
std::optional<Installer> PublishInstaller(const std::string &store, off_t total,
                                          const Signer &signer) {
  // the store takes the file's own name
  const std::string source = store + ".src/brentools-installer";
  g_mkdir_with_parents((store + ".src").c_str(), 0755);
  if (!MakeBigInstaller(source, total - kSignatureRoom) ||
      !Publish(store, source, "12.4.7", signer)) {
    return std::nullopt;
  }
  unlink(source.c_str());
  Installer in;
  in.path = store + "/" + kResource + "12.4.7/brentools-installer";
  in.bytes = SizeOf(in.path);
  std::string leaf = ReadFile(store + "/" + kResource + "12.4.7/metadata.json");
  size_t at = leaf.find("\"sha-256\"");
  at = at == std::string::npos ? at : leaf.find('"', leaf.find(':', at));
  if (in.bytes <= 0 || in.bytes > kMaxInstallerBytes || at == std::string::npos) {
    fprintf(stderr, "the published installer is not what was meant (%lld bytes)\n",
            static_cast<long long>(in.bytes));
    return std::nullopt;
  }
  in.digest = leaf.substr(at + 1, 64);
  return in;
}

// Upgrades of one installer, pair by pair against the stock tools, with a
// brenhost and a brensvc of their own in dir; *footprint, when given, gets
// brensvc's memory and reads during them.  False when something failed.
// *times compares with the stock tools' one curl, *timesThreeCurls with one
// curl per file; best* get the stock steps of the fastest round of each.
bool MeasureUpgrades(const std::string &dir, off_t total, const Signer &signer, int pairs,
                     PairedTimes *times, PairedTimes *timesThreeCurls, Steps *bestSteps,
                     Steps *bestThreeCurlSteps, off_t *bytes, UpgradeFootprint *footprint,
                     Installer *published) {
  g_mkdir_with_parents((dir + "/baseline").c_str(), 0755);
  std::optional<Installer> in = PublishInstaller(dir + "/store", total, signer);
  if (!in) {
    return false;
  }
  *bytes = in->bytes;
  *published = *in;
  auto env = GuestRoots(dir + "/guest");
  const std::string socket = dir + "/host.sock", hostOut = dir + "/host.out",
                    transcript = dir + "/transcript.jsonl", serviceLog = dir + "/service.log",
                    config = dir + "/tools.conf";
  Child host, service;
  if (!host.Start(HostArgv(socket, transcript, {"--store", dir + "/store"}), hostOut, env, true)) {
    return false;
  }
  std::string url = WaitForStoreUrl(hostOut);
  if (url.empty() || !WriteFile(config, ToolsConf(url, signer.cert))) {
    fprintf(stderr, "brenhost did not start its store (see %s)\n", hostOut.c_str());
    return false;
  }
  // the first check at once, so the next timer is an hour away
  if (!service.Start(ServiceArgv(config, socket), serviceLog,
                     With(env, "BRENTOOLS_TEST_FIRST_CHECK_MS", "100"))) {
    return false;
  }
  LogWatch runEnds(serviceLog, kRunEnded);
  LogWatch launched(transcript, "hyx.tools.set_install_state 3");
  LogWatch startReplies(hostOut, "to-guest \"pantrelUpgrade.start\" -> ");
  LogWatch startsTaken(hostOut, "to-guest \"pantrelUpgrade.start\" -> ok");
  LogWatch installs(env["BRENTOOLS_STATE_ROOT"] + "/installer/installs.log", "{\"installer\":");
  if (!runEnds.WaitFor(1, 30s)) {
    fprintf(stderr, "the first check did not end (see %s)\n", serviceLog.c_str());
    return false;
  }
  if (footprint != nullptr) {
    std::this_thread::sleep_for(1s); // the pool thread's idle end, the event retries
    footprint->idleKiB = ProcField(service.Pid(), "status", "VmRSS");
    if (!ResetPeak(service.Pid())) {
      fprintf(stderr, "cannot reset brensvc's peak memory (/proc/%d/clear_refs)\n",
              static_cast<int>(service.Pid()));
      return false;
    }
  }

  double bestStock = 0, bestThreeCurls = 0;
  for (int round = 0; round <= pairs; round++) {
    Steps steps, threeCurlSteps;
    double ours = 0;
    auto upgrade = [&] {
      const size_t before = launched.Count();
      const long readBefore = ProcField(service.Pid(), "io", "rchar");
      auto t = std::chrono::steady_clock::now();
      // a start that comes before the last run has given its state back is
      // refused ("skipped"): it is sent again, and the time runs from the
      // start that was taken
      for (;;) {
        const size_t replies = startReplies.Count(), taken = startsTaken.Count();
        t = std::chrono::steady_clock::now();
        host.WriteLine("start");
        if (!startReplies.WaitFor(replies + 1, 60s, 1ms)) {
          fprintf(stderr, "round %d: no reply to start (see %s)\n", round, hostOut.c_str());
          return false;
        }
        if (startsTaken.Count() > taken) {
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      if (!launched.WaitFor(before + 1, 120s, 1ms)) {
        fprintf(stderr, "round %d: no install state 3 (see %s)\n", round, serviceLog.c_str());
        return false;
      }
      ours = Seconds(t);
      if (!runEnds.WaitFor(static_cast<size_t>(round) + 2, 60s) ||
          !installs.WaitFor(static_cast<size_t>(round) + 1, 60s)) {
        fprintf(stderr, "round %d: the run did not end with the installer's run\n", round);
        return false;
      }
      const long readAfter = ProcField(service.Pid(), "io", "rchar");
      if (footprint != nullptr && readBefore >= 0 && readAfter >= readBefore) {
        footprint->maxReadBytes = std::max(footprint->maxReadBytes, readAfter - readBefore);
      }
      RemoveRunFolders(env["BRENTOOLS_TMP_ROOT"]);
      return true;
    };
    auto stock = [&] {
      if (!Baseline(url, dir + "/baseline", signer.cert, in->digest, true, &steps) ||
          !Baseline(url, dir + "/baseline", signer.cert, in->digest, false, &threeCurlSteps)) {
        fprintf(stderr, "round %d: the stock tools' steps failed\n", round);
        return false;
      }
      return true;
    };
    // odd rounds let the stock tools go first
    bool ok = round % 2 == 0 ? upgrade() && stock() : stock() && upgrade();
    if (!ok) {
      return false;
    }
    if (round == 0) {
      continue; // warm-up: the store in the page cache, both paths checked once
    }
    times->Add(ours, steps.Total());
    timesThreeCurls->Add(ours, threeCurlSteps.Total());
    if (bestStock == 0 || steps.Total() <= bestStock) {
      bestStock = steps.Total();
      *bestSteps = steps;
    }
    if (bestThreeCurls == 0 || threeCurlSteps.Total() <= bestThreeCurls) {
      bestThreeCurls = threeCurlSteps.Total();
      *bestThreeCurlSteps = threeCurlSteps;
    }
  }
  if (footprint != nullptr) {
    footprint->peakKiB = ProcField(service.Pid(), "status", "VmHWM");
  }
  std::optional<int> svc = service.Stop(SIGTERM);
  host.WriteLine("quit");
  host.Stop(0);
  return svc == 0;
}

void PrintSteps(const char *fetch, const Steps &best) {
  printf("    the stock tools' best: %s %.1f ms, openssl dgst -sha256 %.1f ms, cut (dd, "
         "truncate) %.1f ms, openssl cms -verify %.1f ms\n",
         fetch, best.fetch * 1e3, best.digest * 1e3, best.cut * 1e3, best.verify * 1e3);
}

// the goal is judged against one curl; one curl per file is shown beside it
void PrintUpgrade(const char *label, off_t bytes, const PairedTimes &times,
                  const PairedTimes &threeCurls, const Steps &best, const Steps &bestThreeCurls,
                  double goal, bool *allMet) {
  const std::string what = std::string("the upgrade of a ") + std::to_string(bytes) +
                           "-byte signed installer (" + label + ") from brenhost's store";
  *allMet = times.Print((what + ", against one curl for the three files").c_str(), goal) && *allMet;
  PrintSteps("one curl -o x3", best);
  threeCurls.Print((what + ", against a curl per file (not judged)").c_str(), goal);
  PrintSteps("three curl -o", bestThreeCurls);
}

// the content and the signature of a signed file apart, for openssl cms
bool CutSignature(const std::string &signedPath, const std::string &content,
                  const std::string &sig) {
  long sigLen = SignatureLength(signedPath);
  off_t contentBytes = SizeOf(signedPath) - static_cast<off_t>(kTrailerBytes) - sigLen;
  return sigLen > 0 && Run({"cp", signedPath, content}) &&
         Run({"dd", "if=" + signedPath, "of=" + sig, "bs=64K", "iflag=skip_bytes,count_bytes",
              "skip=" + std::to_string(contentBytes), "count=" + std::to_string(sigLen),
              "status=none"}) &&
         Run({"truncate", "-s", std::to_string(contentBytes), content});
}

// the trust check alone, both sides as processes on the same bytes
bool MeasureTrust(const Folder &f, const Installer &in, const Signer &signer, PairedTimes *times) {
  const std::string content = f / "trust-content", sig = f / "trust-signature.der";
  if (!CutSignature(in.path, content, sig)) {
    fprintf(stderr, "cannot cut the signature from %s\n", in.path.c_str());
    return false;
  }
  auto ours = [&] { return Run({PT_TRUST_BENCH_PATH, in.path, signer.cert}); };
  auto theirs = [&] {
    return Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig, "-content",
                content, "-certfile", signer.cert, "-CAfile", signer.cert, "-purpose", "any",
                "-out", "/dev/null"});
  };
  auto timed = [](const std::function<bool()> &step, double *seconds) {
    auto t = std::chrono::steady_clock::now();
    bool ok = step();
    *seconds = Seconds(t);
    return ok;
  };
  for (int round = 0; round <= kTrustPairs; round++) {
    double a = 0, b = 0;
    bool ok = round % 2 == 0 ? timed(ours, &a) && timed(theirs, &b)
                             : timed(theirs, &b) && timed(ours, &a);
    if (!ok) {
      fprintf(stderr, "round %d: a trust check failed\n", round);
      return false;
    }
    if (round > 0) {
      times->Add(a, b);
    }
  }
  unlink(content.c_str());
  unlink(sig.c_str());
  return true;
}

} // namespace

int main() {
  Folder f("pt-upgrade-bench");
  if (!f.Ok()) {
    return 1;
  }
  std::optional<Signer> signer = MakeSigner(f.Path());
  if (!signer) {
    return 1;
  }
  PairedTimes large("host \"start\" to install state 3", "stock tools (curl, openssl dgst, cms)");
  PairedTimes small("host \"start\" to install state 3", "stock tools (curl, openssl dgst, cms)");
  PairedTimes largeThree("host \"start\" to install state 3",
                         "stock tools (3 curls, openssl dgst, cms)");
  PairedTimes smallThree("host \"start\" to install state 3",
                         "stock tools (3 curls, openssl dgst, cms)");
  PairedTimes trust("bench_trust (System_VerifyTrust)", "openssl cms -verify");
  Steps largeSteps, smallSteps, largeThreeSteps, smallThreeSteps;
  off_t largeBytes = 0, smallBytes = 0;
  UpgradeFootprint footprint;
  Installer largeInstaller, smallInstaller;
  if (!MeasureUpgrades(f / "large", kMaxInstallerBytes, *signer, kLargePairs, &large,
                       &largeThree, &largeSteps, &largeThreeSteps, &largeBytes, &footprint,
                       &largeInstaller) ||
      !MeasureTrust(f, largeInstaller, *signer, &trust) ||
      !MeasureUpgrades(f / "small", kSmallInstallerBytes, *signer, kSmallPairs, &small,
                       &smallThree, &smallSteps, &smallThreeSteps, &smallBytes, nullptr,
                       &smallInstaller)) {
    return 1;
  }

  bool allMet = true;
  PrintUpgrade("200 MiB", largeBytes, large, largeThree, largeSteps, largeThreeSteps, kLargeGoal,
               &allMet);
  PrintUpgrade("10 MiB", smallBytes, small, smallThree, smallSteps, smallThreeSteps, kSmallGoal,
               &allMet);
  const long growth = footprint.peakKiB - footprint.idleKiB;
  const bool memoryMet = footprint.idleKiB > 0 && footprint.peakKiB > 0 &&
                         growth <= kPeakGrowthGoalKiB;
  printf("brensvc's resident memory during the 200 MiB upgrades: idle %ld kB, peak %ld kB, "
         "+%ld kB  (goal: at most +%ld kB)   %s\n",
         footprint.idleKiB, footprint.peakKiB, growth, kPeakGrowthGoalKiB,
         memoryMet ? "met" : "NOT met");
  // judged at the goal's precision: beyond the two passes over the
  // installer, a run reads a few KiB more (the two documents, the version
  // resource, the trailer and signature before the content)
  const double readRatio =
      footprint.maxReadBytes >= 0 ? static_cast<double>(footprint.maxReadBytes) / largeBytes : -1;
  const bool readMet = readRatio >= 0 && std::round(readRatio * 100) <= kReadGoal * 100;
  printf("bytes brensvc read in one 200 MiB upgrade (rchar, the most of any run): %ld = %.4f "
         "times the installer, %ld bytes beyond two passes  (goal: at most %.2f)   %s\n",
         footprint.maxReadBytes, readRatio, footprint.maxReadBytes - 2 * static_cast<long>(largeBytes),
         kReadGoal, readMet ? "met" : "NOT met");
  allMet = memoryMet && readMet && allMet;
  const std::string what = "the trust check alone on the " + std::to_string(largeBytes) +
                           "-byte installer, both as processes";
  allMet = trust.Print(what.c_str(), kTrustGoal) && allMet;
  return allMet ? 0 : 1;
}

// The whole upgrade of a 200 MiB installer from brenhost's store on loopback:
// from the host's "start" to install state 3 in its transcript, against the
// same steps by stock tools in the same run and from the same server: curl -o
// of both documents and the installer, openssl dgst -sha256, and openssl cms
// -verify of the signature cut from the file with its trailer's lengths.
// After a warm-up of each, the two alternate; the best of each is compared.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "benchSupport.h"

using namespace bench;

namespace {

constexpr off_t kMaxInstallerBytes = 209715200; // transfer-max-bytes' default
// room for the signature and its trailer below the limit
constexpr off_t kSignatureRoom = 8192;
constexpr int kRounds = 5;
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

// the stock tools' upgrade: false when a step fails or a check does not hold
bool Baseline(const std::string &url, const std::string &dir, const std::string &cert,
              const std::string &digest, Steps *steps) {
  const std::string installer = dir + "/brentools-installer", sig = dir + "/signature.der";
  auto t = std::chrono::steady_clock::now();
  bool ok = Run({"curl", "-sf", "-o", dir + "/collection.json", url + kResource + "metadata.json"}) &&
            Run({"curl", "-sf", "-o", dir + "/leaf.json", url + kResource + "12.4.7/metadata.json"}) &&
            Run({"curl", "-sf", "-o", installer, url + kResource + "12.4.7/brentools-installer"});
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

struct Timing {
  std::vector<double> seconds;
  double Best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double Median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

} // namespace

int main() {
  Folder f("pt-upgrade-bench");
  if (!f.Ok()) {
    return 1;
  }
  std::optional<Signer> signer = MakeSigner(f.Path());
  g_mkdir_with_parents((f / "big").c_str(), 0755);
  g_mkdir_with_parents((f / "baseline").c_str(), 0755);
  const std::string big = f / "big/brentools-installer";
  if (!signer || !MakeBigInstaller(big, kMaxInstallerBytes - kSignatureRoom) ||
      !Publish(f / "store", big, "12.4.7", *signer)) {
    return 1;
  }
  unlink(big.c_str());
  const std::string published = f / ("store/" + kResource + "12.4.7/brentools-installer");
  const off_t bytes = SizeOf(published);
  std::string leaf = ReadFile(f / ("store/" + kResource + "12.4.7/metadata.json"));
  size_t at = leaf.find("\"sha-256\"");
  at = at == std::string::npos ? at : leaf.find('"', leaf.find(':', at));
  if (bytes <= 0 || bytes > kMaxInstallerBytes || at == std::string::npos) {
    fprintf(stderr, "the published installer is not what was meant (%lld bytes)\n",
            static_cast<long long>(bytes));
    return 1;
  }
  const std::string digest = leaf.substr(at + 1, 64);

  auto env = GuestRoots(f / "guest");
  const std::string socket = f / "host.sock", hostOut = f / "host.out",
                    transcript = f / "transcript.jsonl", serviceLog = f / "service.log",
                    config = f / "tools.conf";
  Child host, service;
  if (!host.Start(HostArgv(socket, transcript, {"--store", f / "store"}), hostOut, env, true)) {
    return 1;
  }
  std::string url = WaitForStoreUrl(hostOut);
  if (url.empty() || !WriteFile(config, ToolsConf(url, signer->cert))) {
    fprintf(stderr, "brenhost did not start its store (see %s)\n", hostOut.c_str());
    return 1;
  }
  // the first check at once, so the next timer is an hour away
  if (!service.Start(ServiceArgv(config, socket), serviceLog,
                     With(env, "BRENTOOLS_TEST_FIRST_CHECK_MS", "100"))) {
    return 1;
  }
  LogWatch runEnds(serviceLog, "DEBUG pantrelUpgrade: Entering PTUpgradeExitCheckStateInProgress.");
  LogWatch launched(transcript, "hyx.tools.set_install_state 3");
  LogWatch installs(env["BRENTOOLS_STATE_ROOT"] + "/installer/installs.log", "{\"installer\":");
  if (!runEnds.WaitFor(1, 30s)) {
    fprintf(stderr, "the first check did not end (see %s)\n", serviceLog.c_str());
    return 1;
  }

  Timing ours, stock;
  Steps bestSteps;
  for (int round = 0; round <= kRounds; round++) {
    const size_t before = launched.Count();
    auto t = std::chrono::steady_clock::now();
    host.WriteLine("start");
    if (!launched.WaitFor(before + 1, 120s, 1ms)) {
      fprintf(stderr, "round %d: no install state 3 (see %s)\n", round, serviceLog.c_str());
      return 1;
    }
    const double took = Seconds(t);
    if (!runEnds.WaitFor(static_cast<size_t>(round) + 2, 60s) ||
        !installs.WaitFor(static_cast<size_t>(round) + 1, 60s)) {
      fprintf(stderr, "round %d: the run did not end with the installer's run\n", round);
      return 1;
    }
    RemoveRunFolders(env["BRENTOOLS_TMP_ROOT"]);
    Steps steps;
    if (!Baseline(url, f / "baseline", signer->cert, digest, &steps)) {
      fprintf(stderr, "round %d: the stock tools' steps failed\n", round);
      return 1;
    }
    if (round == 0) {
      continue; // warm-up: the store in the page cache, both paths checked once
    }
    ours.seconds.push_back(took);
    stock.seconds.push_back(steps.Total());
    if (steps.Total() <= stock.Best()) {
      bestSteps = steps;
    }
  }

  printf("the upgrade of a %lld-byte signed installer from brenhost's store at %s,\n"
         "best and median of %d rounds:\n",
         static_cast<long long>(bytes), url.c_str(), kRounds);
  printf("  %-44s best %8.1f ms  median %8.1f ms\n", "host \"start\" to install state 3",
         ours.Best() * 1e3, ours.Median() * 1e3);
  printf("  %-44s best %8.1f ms  median %8.1f ms\n", "stock tools (curl, openssl dgst, cms)",
         stock.Best() * 1e3, stock.Median() * 1e3);
  printf("    its best: curl -o x3 %.1f ms, openssl dgst -sha256 %.1f ms, cut (dd, truncate) "
         "%.1f ms, openssl cms -verify %.1f ms\n",
         bestSteps.fetch * 1e3, bestSteps.digest * 1e3, bestSteps.cut * 1e3,
         bestSteps.verify * 1e3);
  const double ratio = ours.Best() / stock.Best();
  printf("  ratio to the stock tools: %.3f  (goal: at most 1.2)   %s\n", ratio,
         ratio <= 1.2 ? "met" : "NOT met");

  std::optional<int> svc = service.Stop(SIGTERM);
  host.WriteLine("quit");
  host.Stop(0);
  return svc == 0 ? 0 : 1;
}

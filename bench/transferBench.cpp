// Times the Pantrel fetch of a 200 MiB file from brenhost's store on
// loopback (PantrelClient_GetContent, run as a process of its own:
// bench_fetch_one) against `curl -s -o` of the same URL, in the same run and
// from the same server.  After a warm-up (which also checks that both land
// the store's exact bytes), each round runs the two back to back, ours first
// in one round and second in the next; the comparison is the median of the
// pair ratios.  Each side's start-up (the same fetch of a 0-byte document) is
// printed beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include "pairedTimes.h"

namespace {

constexpr size_t kFileBytes = 209715200; // the installer limit, transfer-max-bytes' default
constexpr int kRounds = 9;


// the same bytes every run: xorshift, so that no layer can skip zeros
bool MakeFile(const std::string &path) {
  // O_EXCL refuses a file that already exists; the folder is new from mkdtemp, so this name must
  // be free.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    return false;
  }
  // One block is 1 MiB, 131072 words of 8 bytes, and kFileBytes is exactly 200 blocks. Only whole
  // blocks are written, so a size that is not a multiple of 1 MiB would overshoot and fail the
  // later size checks.
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  // The seed must not be zero: shifts and xors of zero give zero again, and the file would be all
  // zeros.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t done = 0; done < kFileBytes; done += block.size() * sizeof(uint64_t)) {
    for (auto &word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    // A short write, as on a full disk, counts as a failure too.
    if (write(fd, block.data(), block.size() * sizeof(uint64_t)) !=
        static_cast<ssize_t>(block.size() * sizeof(uint64_t))) {
      perror("write");
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

bool SameBytes(const std::string &a, const std::string &b) {
  gchar *x = nullptr, *y = nullptr;
  gsize nx = 0, ny = 0;
  // Both files are held in memory whole, about 400 MiB for the installer. An unreadable file
  // counts as different, and the sizes are compared before memcmp so that it stays within both
  // buffers.
  bool same = g_file_get_contents(a.c_str(), &x, &nx, nullptr) &&
              g_file_get_contents(b.c_str(), &y, &ny, nullptr) && nx == ny &&
              memcmp(x, y, nx) == 0;
  g_free(x);
  g_free(y);
  return same;
}

off_t SizeOf(const std::string &path) {
  struct stat st;
  // No expected size is -1, so a missing file fails even the 0-byte fetch.
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The child dies with the benchmark, so that a benchmark stopped halfway
// leaves no server behind.
pid_t Spawn(const std::vector<std::string> &args, const char *outPath) {
  // The path is looked up before the fork, which leaves the child only plain system calls before
  // execv.
  g_autofree gchar *program = g_find_program_in_path(args[0].c_str());
  if (program == nullptr) {
    fprintf(stderr, "%s: not found\n", args[0].c_str());
    return -1;
  }
  std::vector<char *> argv;
  for (const auto &a : args) {
    // The pointers lead into args' own strings, which outlive the fork and execv.
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  // Taken before the fork: if the parent dies before the child's prctl, no death signal comes, but
  // getppid then differs and the child exits by itself.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // O_CLOEXEC closes these descriptors at execv, while the copies dup2 makes do not inherit the
    // flag and stay open as the program's standard streams.
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Without outPath, the child's output and errors both go to the benchmark's stdout.
    int out = outPath != nullptr ? open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                                 : STDOUT_FILENO;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || in < 0 || out < 0 ||
        dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(out, STDERR_FILENO) < 0) {
      _exit(127);
    }
    execv(program, argv.data());
    _exit(127);
  }
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait, which then starts again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal becomes non-zero as in a shell: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// brenhost's printed store address
std::optional<std::string> WaitForUrl(const std::string &outPath) {
  // 3000 tries 10 ms apart give the host at least 30 seconds.
  for (int i = 0; i < 3000; i++) {
    gchar *text = nullptr;
    if (g_file_get_contents(outPath.c_str(), &text, nullptr, nullptr)) {
      std::string out = text;
      g_free(text);
      size_t pos = out.find("store: ");
      // The newline is required so that a half-written line is not taken for the whole address.
      size_t end = pos == std::string::npos ? pos : out.find('\n', pos);
      if (end != std::string::npos) {
        // 7 is the length of "store: ". For "store: abc\n", pos is 0 and end is 10, so substr(7,
        // 3) gives "abc".
        return out.substr(pos + 7, end - pos - 7);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Sorts its own copy. Nine values give v[4]; the four values 1, 2, 4, 8 give (2 + 4) / 2 = 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2]
                                           : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Time(const std::function<bool()> &step, const char *name) {
  auto start = std::chrono::steady_clock::now();
  bool ok = step();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!ok) {
    fprintf(stderr, "%s: failed\n", name);
    // A failed step has no valid time, so the whole benchmark ends here; a running brenhost then
    // goes by its parent-death signal.
    exit(1);
  }
  return took.count();
}

} // namespace

int main() {
  const char *base = getenv("TMPDIR");
  std::string folder = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") +
                       "/pt-transfer-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so the paths below must be built after it.
  if (mkdtemp(folder.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string store = folder + "/store";
  const std::string source = store + "/installer.bin";
  const std::string ours = folder + "/ours.bin";
  const std::string theirs = folder + "/curl.bin";
  const std::string hostOut = folder + "/brenhost.out";
  mkdir(store.c_str(), 0755);
  // Stays 1 on each path that does not reach the final comparison.
  int rc = 1;
  pid_t host = -1;
  const std::string empty = store + "/empty.bin";
  if (MakeFile(source) && g_file_set_contents(empty.c_str(), "", 0, nullptr)) {
    host = Spawn({PT_BRENHOST_PATH, "--socket", folder + "/host.sock", "--store", store,
                  "--no-console"},
                 hostOut.c_str());
  }
  std::optional<std::string> url = host > 0 ? WaitForUrl(hostOut) : std::nullopt;
  if (url) {
    const std::string fileUrl = *url + "installer.bin";
    // both sides are processes: start-up, one fetch, exit
    auto oursOf = [&](const std::string &storePath, off_t size) {
      // storePath and size are copied because they end with the call of oursOf, while the returned
      // step runs later.
      return [&, storePath, size] {
        pid_t pid = Spawn({PT_FETCH_ONE_PATH, *url, storePath, ours}, nullptr);
        bool ok = pid > 0 && WaitFor(pid) == 0 && SizeOf(ours) == size;
        // Removed after each fetch, so that a leftover file cannot pass the next size check.
        unlink(ours.c_str());
        return ok;
      };
    };
    auto curlOf = [&](const std::string &storePath, off_t size) {
      return [&, storePath, size] {
        // The store address is expected to end in a slash, so the path's own is dropped:
        // "/empty.bin" becomes "empty.bin".
        pid_t pid = Spawn({"curl", "-s", "-o", theirs, *url + storePath.substr(1)}, nullptr);
        bool ok = pid > 0 && WaitFor(pid) == 0 && SizeOf(theirs) == size;
        unlink(theirs.c_str());
        return ok;
      };
    };

    // warm-up: the source in the page cache, and both land the same bytes
    pid_t pid = Spawn({PT_FETCH_ONE_PATH, *url, "/installer.bin", ours}, nullptr);
    bool same = pid > 0 && WaitFor(pid) == 0 && SameBytes(ours, source);
    pid = Spawn({"curl", "-s", "-o", theirs, fileUrl}, nullptr);
    same = same && pid > 0 && WaitFor(pid) == 0 && SameBytes(theirs, source);
    unlink(ours.c_str());
    unlink(theirs.c_str());
    if (!same) {
      fprintf(stderr, "warm-up: the fetched files differ from the store's\n");
    } else {
      std::vector<double> upOurs, upCurl;
      for (int i = 0; i < kRounds; i++) {
        upOurs.push_back(Time(oursOf("/empty.bin", 0), "bench_fetch_one (0 bytes)"));
        upCurl.push_back(Time(curlOf("/empty.bin", 0), "curl (0 bytes)"));
      }
      auto fetchOurs = oursOf("/installer.bin", static_cast<off_t>(kFileBytes));
      auto fetchCurl = curlOf("/installer.bin", static_cast<off_t>(kFileBytes));
      bench::PairedTimes paired("PantrelClient_GetContent (a process)", "curl -s -o");
      for (int i = 0; i < kRounds; i++) {
        double o = 0, c = 0;
        // With nine rounds, ours goes first in five and curl in four.
        if (i % 2 == 0) {
          o = Time(fetchOurs, "bench_fetch_one");
          c = Time(fetchCurl, "curl");
        } else {
          c = Time(fetchCurl, "curl");
          o = Time(fetchOurs, "bench_fetch_one");
        }
        // Ours is the first argument whichever side ran first.
        paired.Add(o, c);
      }
      printf("%zu bytes from brenhost's store at %s, %d rounds:\n", kFileBytes, url->c_str(),
             kRounds);
      printf("  start-up (the same process fetching a 0-byte document, median): ours %.2f ms, "
             "curl %.2f ms\n",
             Median(upOurs) * 1e3, Median(upCurl) * 1e3);
      // Start-up is part of these times: 200 MiB in 0.1 s prints as 2000 MiB/s.
      printf("  throughput (median): ours %.0f MiB/s, curl %.0f MiB/s\n",
             kFileBytes / paired.OursMedian() / (1 << 20),
             kFileBytes / paired.TheirsMedian() / (1 << 20));
      rc = paired.Print("ours against curl", 1.1) ? 0 : 1;
    }
  } else {
    fprintf(stderr, "brenhost did not start its store (see %s)\n", hostOut.c_str());
  }
  if (host > 0) {
    // The host is stopped and reaped before its store and socket are removed.
    kill(host, SIGTERM);
    WaitFor(host);
  }
  for (const auto &p : {source, empty, ours, theirs, hostOut, folder + "/host.sock"}) {
    unlink(p.c_str());
  }
  // rmdir takes only empty folders, so the files go first, then the store, then its parent.
  rmdir(store.c_str());
  rmdir(folder.c_str());
  return rc;
}

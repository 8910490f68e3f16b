/*
 * Starts and stops the processes of a benchmark, reads what they write, and samples what the
 * kernel records about them under /proc. Short-lived tools run to their end with both outputs
 * captured, while long-lived children are forked with an output file that the log and
 * store-address readers then poll from outside. A child object owns one pid and perhaps the write
 * end of a pipe; stopping or killing it resets both, so its destructor finds nothing left to do.
 * Failures come back as false, an empty string, -1 or an empty optional, not as exceptions thrown
 * here.
 */
#include "benchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <glib.h>

namespace bench {

namespace {

// Uses lstat, so a symbolic link to a directory is unlinked as a link and what it points to stays
// untouched. Entries go before their directory because rmdir only takes an empty one.
void RemoveTree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (DIR *dir = opendir(path.c_str())) {
      while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
          RemoveTree(path + "/" + e->d_name);
        }
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Reaps pid by asking every 5 ms, since waitpid itself has no time limit. A child that exits 3
// gives 3, one ended by SIGKILL (9) gives 128 + 9 = 137. An empty result means either that time
// ran out, with the child still unreaped, or that waitpid failed.
std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (got < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
}

} // namespace

// Works out the base folder while delegating: an unset TMPDIR and an empty one both fall back to
// /var/tmp.
Folder::Folder(const char *name) : Folder(name, [] {
  const char *base = getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/var/tmp");
}()) {}

Folder::Folder(const char *name, const std::string &base) {
  std::string folder = base + "/" + name + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the folder string is the real path
  // afterwards. On failure path_ stays empty, which is what Ok() tests and what keeps the
  // destructor from removing anything.
  if (mkdtemp(folder.data()) == nullptr) {
    perror("mkdtemp");
    return;
  }
  path_ = folder;
}

Folder::~Folder() {
  // With BENCH_KEEP set to any value, even an empty one, the folder is left for inspection and its
  // path printed.
  if (Ok() && getenv("BENCH_KEEP") == nullptr) {
    RemoveTree(path_);
  } else if (Ok()) {
    fprintf(stderr, "kept %s\n", path_.c_str());
  }
}

// A file that cannot be read and an empty file both give "". The length is passed on, so zero
// bytes inside the contents survive.
std::string ReadFile(const std::string &path) {
  gchar *text = nullptr;
  gsize n = 0;
  if (!g_file_get_contents(path.c_str(), &text, &n, nullptr)) {
    return "";
  }
  std::string out(text, n);
  g_free(text);
  return out;
}

bool WriteFile(const std::string &path, const std::string &contents) {
  return g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                             nullptr);
}

// -1 marks a file that cannot be examined, so that 0 still means an existing, empty file.
off_t SizeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A non-zero exit and an end by signal both give false, with *output filled all the same; when the
// program could not be started, *output is left as it was. The output is all of stdout followed by
// all of stderr, not interleaved as written.
bool Run(const std::vector<std::string> &argv, std::string *output) {
  std::vector<char *> args;
  for (const auto &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint status = -1;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    &err, &status, &error)) {
    fprintf(stderr, "%s: %s\n", argv[0].c_str(), error->message);
    return false;
  }
  if (output != nullptr) {
    *output = std::string(out) + err;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitPid(pid_, 5s);
  }
  if (stdin_ >= 0) {
    close(stdin_);
  }
}

// True means only that the fork worked. A failure in the child before or at exec shows later, as
// exit status 127 from Stop.
bool Child::Start(const std::vector<std::string> &argv, const std::string &outPath,
                  const std::map<std::string, std::string> &env, bool stdinPipe) {
  // Resolved here because execve does not search PATH.
  g_autofree gchar *program = g_find_program_in_path(argv[0].c_str());
  if (program == nullptr) {
    fprintf(stderr, "%s: not found\n", argv[0].c_str());
    return false;
  }
  std::vector<char *> args;
  for (const auto &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  // the environment is made before the fork: the child only calls what is
  // safe between fork and exec
  std::vector<std::string> envText;
  for (char **e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    // An inherited variable that env also names is dropped, so the child gets one entry for it,
    // with env's value.
    if (env.count(entry.substr(0, entry.find('='))) == 0) {
      envText.push_back(entry);
    }
  }
  for (const auto &[k, v] : env) {
    envText.push_back(k + "=" + v);
  }
  // The pointers are taken only once envText is complete: a later push_back could move the strings
  // and leave them dangling.
  std::vector<char *> envp;
  for (auto &e : envText) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's ends out of programs started later; a leftover copy of the
  // write end would stop this child from ever seeing end of input.
  if (stdinPipe && pipe2(fds, O_CLOEXEC) != 0) {
    perror("pipe2");
    return false;
  }
  // Taken before the fork so the child can compare it with getppid(). If the parent died before
  // prctl took effect, no death signal would come, and the differing parent pid is the only sign
  // of it.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    if (stdinPipe) {
      close(fds[0]);
      close(fds[1]);
    }
    return false;
  }
  if (pid == 0) {
    int in = stdinPipe ? fds[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Stdout and stderr become copies of this one descriptor, and with O_APPEND each write goes to
    // the end of the file, so neither stream overwrites the other and an existing log is added to.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || in < 0 || out < 0 ||
        dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(out, STDERR_FILENO) < 0) {
      // _exit, not exit: the forked copy must not flush the parent's stdio buffers or run its exit
      // handlers.
      _exit(127);
    }
    execve(program, args.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  if (stdinPipe) {
    // The parent drops its read end, leaving the child as the reader.
    close(fds[0]);
    stdin_ = fds[1];
  }
  return true;
}

bool Child::WriteLine(const std::string &line) {
  std::string text = line + "\n";
  return stdin_ >= 0 && write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The pipe stays open during the wait, so the child meets the signal before any end of input.
// Afterwards pid_ is -1 whatever happened, which makes a second call return at once and keeps
// later signals away from a pid the system may have reused.
std::optional<int> Child::Stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  kill(pid_, sig);
  std::optional<int> status = WaitPid(pid_, timeout);
  if (!status) {
    kill(pid_, SIGKILL);
    WaitPid(pid_, 5s);
  }
  pid_ = -1;
  if (stdin_ >= 0) {
    close(stdin_);
    stdin_ = -1;
  }
  return status;
}

bool Child::Kill(struct rusage *usage) {
  if (pid_ <= 0) {
    return false;
  }
  kill(pid_, SIGKILL);
  int status = 0;
  pid_t got;
  // wait4 rather than WaitPid, because it also hands over the resource usage of the child it
  // reaps. It blocks with no time limit, relying on SIGKILL not being catchable, and starts over
  // when a signal interrupts it.
  while ((got = wait4(pid_, &status, 0, usage)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (stdin_ >= 0) {
    close(stdin_);
    stdin_ = -1;
  }
  return got > 0;
}

LogWatch::LogWatch(std::string path, std::string needle)
    : path_(std::move(path)), needle_(std::move(needle)) {}

// Each call resumes at offset_, so only bytes added since the last call are read. While the file
// cannot be opened, the count so far is returned.
size_t LogWatch::Count() {
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return count_;
  }
  char buf[65536];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, offset_)) > 0) {
    offset_ += n;
    // a match may straddle two reads: the carry holds the last needle - 1 bytes
    std::string text = carry_ + std::string(buf, static_cast<size_t>(n));
    size_t scanned = 0;
    for (size_t at = text.find(needle_); at != std::string::npos;
         at = text.find(needle_, at + needle_.size())) {
      count_++;
      scanned = at + needle_.size();
    }
    size_t keep = needle_.size() > 1 ? needle_.size() - 1 : 0;
    // Bytes of a counted match are never carried over. With the needle "aa" and the text "aa",
    // keep is 1 but scanned is 2, so the carry is empty and a following "a" makes no second match.
    // With "abc" and the text "xxab", the carry is "ab" and a following "c" completes it.
    size_t from = std::max(scanned, text.size() > keep ? text.size() - keep : 0);
    carry_ = text.substr(from);
  }
  close(fd);
  return count_;
}

bool LogWatch::WaitFor(size_t n, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll) {
  // woken by each write to the file, so that a timed wait ends when the line
  // comes, not up to a poll later; polled as before until the file exists
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) {
    return WaitUntil([&] { return Count() >= n; }, timeout, poll);
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool watching = false;
  bool met = false;
  // Counting comes before the deadline test, so even a zero timeout looks at the file once.
  while (!(met = Count() >= n)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      break;
    }
    if (!watching) {
      watching = inotify_add_watch(watch, path_.c_str(), IN_MODIFY) >= 0;
      if (watching) {
        continue; // a line written before the watch began is counted first
      }
    }
    // The cast rounds down: with 0.4 ms left it gives 0, and poll would return at once and spin
    // until the deadline. The extra millisecond makes it sleep.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms;
    struct pollfd p = {watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(watching ? left.count() : std::min(left, poll).count())) > 0) {
      char events[4096];
      // Empties the queue, which the non-blocking descriptor allows, or the next poll would wake
      // at once for old events. Their contents do not matter, as Count reads the file itself.
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  return met;
}

// The condition is tried at least once, and after the last sleep it is tried again before the
// deadline is looked at.
bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
  return true;
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // The port in addr is 0, which asks the kernel to pick a free one; getsockname then tells which.
  // The socket is closed before returning, so the number is not reserved for the caller. -1 on
  // failure.
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (s >= 0) {
    close(s);
  }
  return port;
}

std::optional<Signer> MakeSigner(const std::string &folder) {
  Signer s{folder + "/signing.key", folder + "/signing.crt"};
  std::string out;
  // -nodes leaves the key unencrypted, so that nothing prompts for a passphrase.
  if (!Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=bench signer", "-keyout", s.key, "-out", s.cert},
           &out)) {
    fprintf(stderr, "openssl req: %s\n", out.c_str());
    return std::nullopt;
  }
  return s;
}

bool Publish(const std::string &store, const std::string &installer, const std::string &version,
             const Signer &signer) {
  std::string out;
  g_mkdir_with_parents(store.c_str(), 0755);
  if (!Run({PT_BRENSTORE_PATH, "publish", "--store", store, "--installer", installer, "--version",
            version, "--key", signer.key, "--cert", signer.cert},
           &out)) {
    fprintf(stderr, "brenstore: %s\n", out.c_str());
    return false;
  }
  return true;
}

std::map<std::string, std::string> GuestRoots(const std::string &top) {
  std::map<std::string, std::string> env = {{"BRENTOOLS_STATE_ROOT", top + "/state"},
                                            {"BRENTOOLS_RUNTIME_ROOT", top + "/run"},
                                            {"BRENTOOLS_TMP_ROOT", top + "/tmp"}};
  for (const auto &[k, v] : env) {
    g_mkdir_with_parents(v.c_str(), 0755);
  }
  return env;
}

// env is taken by value, so the caller's map stays as it is and one base environment can serve
// several children.
std::map<std::string, std::string> With(std::map<std::string, std::string> env,
                                        const std::string &key, const std::string &value) {
  env.insert_or_assign(key, value);
  return env;
}

// extra lands inside the pantrelupgrade group, so plain key=value lines in it belong there.
std::string ToolsConf(const std::string &url, const std::string &cert, const std::string &extra) {
  return "[pantrelupgrade]\npolicy=manual\n" + extra + "\n[brentools]\npantrel-url=" + url +
         "\ntrust-anchors=" + cert + "\n";
}

std::vector<std::string> HostArgv(const std::string &socket, const std::string &transcript,
                                  const std::vector<std::string> &extra) {
  std::vector<std::string> argv = {PT_BRENHOST_PATH, "--socket", socket,  "--transcript",
                                   transcript,       "--pantrel", "on"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> ServiceArgv(const std::string &config, const std::string &socket) {
  return {PT_BRENSVC_PATH, "--plugins", PT_PLUGIN_DIR, "--config", config, "--host-socket", socket};
}

std::string WaitForStoreUrl(const std::string &hostOut) {
  std::string url;
  WaitUntil([&] {
    std::string out = ReadFile(hostOut);
    size_t pos = out.find("store: ");
    // Waits for the newline too, so a half-written line is not taken for the address. For "store:
    // abc" and a newline, pos is 0 and end is 10, and substr(7, 3) gives "abc".
    size_t end = pos == std::string::npos ? pos : out.find('\n', pos);
    if (end != std::string::npos) {
      url = out.substr(pos + 7, end - pos - 7);
      return true;
    }
    return false;
  });
  return url;
}

std::optional<ProcStats> ReadProcStats(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcStats s;
  std::string status = ReadFile(proc + "/status");
  std::string stat = ReadFile(proc + "/stat");
  if (status.empty() || stat.empty()) {
    return std::nullopt;
  }
  // The leading newline ties the name to the start of a line; without it voluntary_ctxt_switches
  // would also match inside nonvoluntary_ctxt_switches. The 2 skips that newline and the colon,
  // and atol skips the blanks. A missing field gives -1.
  auto field = [](const std::string &text, const char *name) {
    size_t at = text.find(std::string("\n") + name + ":");
    return at == std::string::npos ? -1L : atol(text.c_str() + at + strlen(name) + 2);
  };
  s.rssKiB = field(status, "VmRSS");
  s.threads = field(status, "Threads");
  // fields after the command's closing parenthesis: utime and stime are the
  // 14th and 15th of the line, the 12th and 13th after the state
  size_t close = stat.rfind(')');
  std::vector<std::string> rest;
  g_auto(GStrv) parts = g_strsplit(stat.c_str() + close + 2, " ", -1);
  for (gchar **p = parts; *p != nullptr; p++) {
    rest.push_back(*p);
  }
  if (rest.size() < 13) {
    return std::nullopt;
  }
  // The kernel counts in clock ticks: 150 + 50 ticks at 100 per second are 2.0 s.
  s.cpuSeconds = (atof(rest[11].c_str()) + atof(rest[12].c_str())) / sysconf(_SC_CLK_TCK);
  // rest[0] is the line's third field, so rest[9] is the twelfth, the major faults.
  s.majorFaults = atol(rest[9].c_str());
  if (DIR *fd = opendir((proc + "/fd").c_str())) {
    while (struct dirent *e = readdir(fd)) {
      s.fds += e->d_name[0] != '.';
    }
    closedir(fd);
  }
  if (DIR *tasks = opendir((proc + "/task").c_str())) {
    while (struct dirent *e = readdir(tasks)) {
      if (e->d_name[0] == '.') {
        continue;
      }
      std::string t = ReadFile(proc + "/task/" + e->d_name + "/status");
      // A thread may end between the listing and this read; its -1 counts as 0 and does not lower
      // the sum.
      s.voluntary += std::max(0L, field(t, "voluntary_ctxt_switches"));
      s.nonvoluntary += std::max(0L, field(t, "nonvoluntary_ctxt_switches"));
    }
    closedir(tasks);
  }
  return s;
}

std::optional<Footprint> ReadFootprint(pid_t pid) {
  const std::string rollup = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (rollup.empty()) {
    return std::nullopt;
  }
  // Unlike the lookup in ReadProcStats, a missing field counts as 0 here, which keeps the USS sum
  // below meaningful: 120 clean and 880 dirty KiB give 1000.
  auto field = [&](const char *name) {
    size_t at = rollup.find(std::string("\n") + name + ":");
    return at == std::string::npos ? 0L : atol(rollup.c_str() + at + strlen(name) + 2);
  };
  Footprint f;
  f.rssKiB = field("Rss");
  f.pssKiB = field("Pss");
  f.privateCleanKiB = field("Private_Clean");
  f.privateDirtyKiB = field("Private_Dirty");
  f.anonKiB = field("Anonymous");
  f.sharedCleanKiB = field("Shared_Clean");
  f.ussKiB = f.privateCleanKiB + f.privateDirtyKiB;
  return f;
}

} // namespace bench

// What the process benchmarks share: a folder of their own, children that
// die with the benchmark, brenhost's console on a pipe, logs read as they
// grow, a signed store made by brenstore, and a process's footprint as
// /proc shows it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using namespace std::chrono_literals;

// a fresh folder below $TMPDIR (or /var/tmp), removed with everything in it
class Folder {
public:
  explicit Folder(const char *name);
  // below base instead (e.g. a tmpfs, as the runtime root is on a guest)
  Folder(const char *name, const std::string &base);
  ~Folder();
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;
  bool Ok() const { return !path_.empty(); }
  const std::string &Path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

std::string ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const std::string &contents);
off_t SizeOf(const std::string &path);

// runs argv to its end; true when it exited 0 (its output in *output)
bool Run(const std::vector<std::string> &argv, std::string *output = nullptr);

// A child with its standard input on a pipe (when asked) and its output in a
// file; it is killed when the benchmark dies, and by the destructor.
class Child {
public:
  Child() = default;
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool Start(const std::vector<std::string> &argv, const std::string &outPath,
             const std::map<std::string, std::string> &env = {}, bool stdinPipe = false);
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  bool WriteLine(const std::string &line);
  // the signal, then the exit status (or 128 + signal); nullopt when it did
  // not end in time (then it is killed)
  std::optional<int> Stop(int sig, std::chrono::milliseconds timeout = 10s);
  // SIGKILL, then what the kernel accounted to the whole process (every
  // thread, ended ones too): false when it could not be waited for
  bool Kill(struct rusage *usage);

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Counts a text in a file that only grows, reading each byte once.
class LogWatch {
public:
  LogWatch(std::string path, std::string needle);
  size_t Count(); // occurrences so far
  // waits until Count() >= n
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 60s,
               std::chrono::milliseconds poll = 2ms);

private:
  std::string path_, needle_, carry_;
  off_t offset_ = 0;
  size_t count_ = 0;
};

bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 30s,
               std::chrono::milliseconds poll = 10ms);

// a loopback port nobody listens on now
int FreePort();

// a self-signed signing key and certificate, as a host administrator makes them
struct Signer {
  std::string key, cert;
};
std::optional<Signer> MakeSigner(const std::string &folder);
// brenstore publish of the installer as the given version
bool Publish(const std::string &store, const std::string &installer, const std::string &version,
             const Signer &signer);

// the environment of one guest: its own state, runtime and temporary roots
// below top (made here)
std::map<std::string, std::string> GuestRoots(const std::string &top);
// env with one variable more (or changed)
std::map<std::string, std::string> With(std::map<std::string, std::string> env,
                                        const std::string &key, const std::string &value);

// the service's configuration: the upgrade on, the store, our signer
std::string ToolsConf(const std::string &url, const std::string &cert,
                      const std::string &extra = "");

// brenhost's argv for one guest, its transcript and options
std::vector<std::string> HostArgv(const std::string &socket, const std::string &transcript,
                                  const std::vector<std::string> &extra = {});
// brensvc as it is shipped (no --debug, whose lines add to its times and
// wake-ups) on this configuration and host socket
std::vector<std::string> ServiceArgv(const std::string &config, const std::string &socket);
// the line that ends every run of the plug-in, at every log level
constexpr char kRunEnded[] = "PTUpgradePantrelCheckTask: run ended: ";

// brenhost's printed store address, "" when it did not print one in time
std::string WaitForStoreUrl(const std::string &hostOut);

struct ProcStats {
  long rssKiB = 0;
  long threads = 0;
  long fds = 0;
  double cpuSeconds = 0; // utime + stime of every thread
  // voluntary and nonvoluntary context switches, summed over the threads
  long voluntary = 0;
  long nonvoluntary = 0;
  // page faults that had to read (a file's page from disk), all threads
  long majorFaults = 0;
};
std::optional<ProcStats> ReadProcStats(pid_t pid);

// memory as /proc/PID/smaps_rollup counts it: USS is what only this process
// holds (Private_Clean + Private_Dirty), Pss shares the rest among its users
struct Footprint {
  long rssKiB = 0, pssKiB = 0, ussKiB = 0;
  long privateCleanKiB = 0, privateDirtyKiB = 0, anonKiB = 0, sharedCleanKiB = 0;
};
std::optional<Footprint> ReadFootprint(pid_t pid);

} // namespace bench

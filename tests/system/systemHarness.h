// The system-test harness: runs the real brenhost and brensvc in a folder of
// their own (state, runtime and temporary roots, sockets, configuration,
// store, plug-in folder), drives the host's console through its standard
// input, and waits, with timeouts, on the host's transcript and on the
// service's log.  At the end what still runs is stopped the ordinary way and
// must exit with 0; everything is removed; a test that failed gets both
// processes' output on stderr.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tempRoots.h"

namespace systest {

using namespace std::chrono_literals;

// generous: the suite runs on loaded two-core machines and under sanitizers
constexpr auto kTimeout = 30s;

// A value of a flat JSON object as the transcript writes it.
struct JsonValue {
  enum class Type { Null, Bool, Number, String } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
};

// The captured groups when pattern (PCRE, GLib's regex) matches all of text;
// nullopt when it does not.  GLib's, not <regex>: the latter's inlined code
// warns under the sanitizer build.
std::optional<std::vector<std::string>> FullMatch(const std::string &text,
                                                  const std::string &pattern);

// One line of the transcript; nullopt when it is not a flat JSON object.
std::optional<std::map<std::string, JsonValue>> ParseFlatJson(const std::string &line);

struct Record {
  std::string dir; // "from-guest", "to-guest" or "store"
  std::string text;
  std::optional<std::string> reply;
  bool ok = false;
  double t = 0;
  std::map<std::string, JsonValue> fields; // everything, as parsed
};

// A child process with its standard input on a pipe and its output in files.
class Child {
public:
  Child() = default;
  ~Child(); // killed if still running
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool Start(const std::vector<std::string> &argv, const std::string &outPath,
             const std::string &errPath);
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  bool WriteStdin(const std::string &text);
  void CloseStdin();
  bool Signal(int sig);
  // the exit status (or 128 + signal), nullopt when it has not ended in time
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

struct HostSettings {
  int hostType = 2;
  std::vector<std::string> extraArgs;
};

struct ServiceSettings {
  std::string name = "brensvc";
  unsigned hostWaitSeconds = 10;
  std::vector<std::string> extraArgs;
  // BRENTOOLS_TEST_FIRST_CHECK_MS: the first version check this long after
  // the feature comes on, instead of 15 to 60 s (0: the real window)
  unsigned firstCheckMs = 0;
  std::map<std::string, std::string> env; // added to the service's environment
  // --host-port PATH instead of the socket
  std::string hostPort;
};

class SystemHarness {
public:
  SystemHarness();
  ~SystemHarness();
  SystemHarness(const SystemHarness &) = delete;
  SystemHarness &operator=(const SystemHarness &) = delete;

  const std::string &Top() const { return roots_.Top(); }
  std::string PluginDir() const { return Top() + "/plugins"; }
  std::string StoreDir() const { return Top() + "/store"; }
  std::string ConfigPath() const { return Top() + "/tools.conf"; }
  std::string HostSocket() const { return Top() + "/host.sock"; }

  // plug-in folder contents
  void AddRealPlugin();
  void AddTestPlugins(); // alpha and beta
  void AddNotAPlugin();  // a library without ToolsOnLoad
  void AddFile(const std::string &relPath, const std::string &contents);

  // Writes the configuration file: atomically (a new file renamed into
  // place), or in place (truncated and rewritten).
  void WriteConfig(const std::string &contents, bool atomic = true);

  // Starts brenhost with a fresh transcript of its own; true once it listens
  // (with a chardev, --chardev PATH instead of the socket: once it
  // connected, or waits for QEMU).
  bool StartHost(const HostSettings &settings = {}, const std::string &chardev = "");
  // "quit" on the console; the exit status
  std::optional<int> StopHost();
  // Starts brensvc; true once it has started (not yet connected).
  bool StartService(const ServiceSettings &settings = {});
  // the signal, then the exit status
  std::optional<int> StopService(int sig);
  Child &Host() { return host_; }
  // what the host that runs now (or ran last) wrote so far
  std::string HostStdout() const;
  std::string HostStderr() const;
  Child &Service() { return service_; }

  // one console line for the host
  void Console(const std::string &line);
  // Sends a console line that makes one message to the guest with the given
  // text, and waits for that exchange's record.
  std::optional<Record> ToGuest(const std::string &consoleLine, const std::string &text);

  // the transcript of the host that runs now (or ran last)
  std::vector<Record> Transcript() const;
  size_t Count(const std::function<bool(const Record &)> &pred) const;
  // waits until at least n records match
  bool WaitForRecords(const std::function<bool(const Record &)> &pred, size_t n = 1,
                      std::chrono::milliseconds timeout = kTimeout) const;
  // records sent by the guest with exactly these bytes
  static std::function<bool(const Record &)> FromGuest(const std::string &text);

  // the store's address as the running host announced it ("" before that)
  std::string StoreUrl() const;

  std::string ServiceLog() const;
  size_t CountLog(const std::string &needle) const;
  bool WaitForLog(const std::string &needle, size_t n = 1,
                  std::chrono::milliseconds timeout = kTimeout) const;
  // offset of the first occurrence of needle in the log, npos when absent
  size_t LogPosition(const std::string &needle, size_t from = 0) const;

private:
  void DumpOnFailure();

  testsupport::TempRoots roots_;
  Child host_;
  Child service_;
  int hostRuns_ = 0;
  int serviceRuns_ = 0;
  std::string transcriptPath_;
  std::string serviceErrPath_;
};

// The datagram socket that systemd reads (NOTIFY_SOCKET), played by the
// test: what brensvc tells systemd (READY=1, STOPPING=1, WATCHDOG=1).  It
// reads all the time, as systemd does: a full queue would block the
// service's sd_notify.
class NotifySocket {
public:
  explicit NotifySocket(const std::string &path);
  ~NotifySocket();
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;
  bool Bound() const { return bound_; }
  // every datagram so far, in order
  std::vector<std::string> Received() const;
  size_t Count(const std::string &text) const;

private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> got_;
  std::thread reader_;
};

// the brensvc binary under test, for tests that run it with options of their own
const char *BrensvcPath();
// the brenhost binary under test, likewise
const char *BrenhostPath();

// waits until cond holds or the timeout passes, polling gently
bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout = kTimeout);

} // namespace systest

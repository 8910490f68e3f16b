// brensvc as a Linux daemon: its options, a configuration path that is no
// regular file, SIGHUP, a second stop signal, systemd's notifications and
// watchdog, its log lines, and hosts that drop or answer late the first
// question; those are played by a scripted peer on the service's socket.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <glib.h>

#include <brentools/rpcWire.h>

#include "systemHarness.h"

namespace systest {
namespace {

namespace wire = brentools::wire;

// The message ends in a NUL, which is appended as a character because a string built from a
// literal stops at the first NUL. Tests count this message in the host's records to learn how
// often the service has announced itself, and the one below to see that it has switched off.
const std::string kCapsOn = std::string("tools.capability.features 7=1 8=1") + '\0';
const std::string kCapsOff = std::string("tools.capability.features 7=0 8=0") + '\0';

// A file that can't be read gives "", the same as an empty one, so a comparison with "" holds for
// both.
std::string ReadFile(const std::string &path) {
  g_autofree char *data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
    return "";
  }
  return std::string(data, len);
}

// ---- options

struct OptionCase {
  std::vector<std::string> args;
  // Also picks the stream that is searched: stdout for 0, stderr otherwise.
  int status;
  std::vector<std::string> lines; // each on stderr (or stdout for status 0)
};

TEST(DaemonOptions, EachBadOptionIsNamed_AndUnfixableSettingsEndTheProgram) {
  testsupport::TempRoots roots;
  // A Unix socket address on Linux has room for 108 bytes, so a name of 120 characters can't fit
  // whatever the root is.
  std::string longSocket = roots.Top() + "/" + std::string(120, 's');
  // A wrong option ends with status 2, and a well-formed setting that can't work with 1. The row
  // with three mistakes expects all three lines from a single run, so checking must not stop at
  // the first.
  OptionCase cases[] = {
      {{"--version"}, 0, {"brensvc 12.4.6\n"}},
      {{"--bogus"}, 2, {"brensvc: Unknown option --bogus"}},
      {{"--host-wait", "soon"}, 2, {"--host-wait"}},
      {{"--host-wait", "-1", "--name", "", "stray"},
       2,
       {"brensvc: --host-wait -1: must not be negative\n", "brensvc: --name: must not be empty\n",
        "brensvc: unexpected argument stray\n"}},
      {{"--plugins", roots.Top() + "/none"}, 2, {"brensvc: --plugins " + roots.Top() + "/none: no such folder\n"}},
      {{"--plugins", roots.Top(), "--host-socket", longSocket},
       1,
       {"brensvc: the host socket path " + longSocket + " is too long"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {BrensvcPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out = roots.Top() + "/out", err = roots.Top() + "/err";
    Child child;
    ASSERT_TRUE(child.Start(argv, out, err));
    // a setting that cannot work must not turn into a retry loop
    EXPECT_EQ(child.Wait(kTimeout), c.status) << c.args[0];
    std::string text = ReadFile(c.status == 0 ? out : err);
    for (const auto &line : c.lines) {
      // A substring search, so a row may give a whole line with its newline or just the part that
      // matters, as "--host-wait" does for a value that is no number.
      EXPECT_NE(text.find(line), std::string::npos) << c.args[0] << ": " << text;
    }
  }
}

// a listening SOCK_SEQPACKET socket at path, as brenhost's; -1 on failure
int ListeningSocket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Neither --host-socket nor --host-port (the packaged unit): the port where
// it is, else the socket where one is; with neither, the service says so
// once and ends at once (status 0), however long --host-wait would wait,
// so that whoever started it (a package's postinst) is not held.
TEST(DaemonChannel, WithNeitherPortNorSocketTheServiceSaysSoOnceAndEnds) {
  const char *port = "/dev/virtio-ports/org.brennic.tools.0";
  if (access(port, F_OK) == 0) {
    GTEST_SKIP() << "this machine has the host's port " << port;
  }
  testsupport::TempRoots roots;
  const std::string plugins = roots.Top() + "/plugins";
  ASSERT_EQ(mkdir(plugins.c_str(), 0755), 0);
  const std::string socket = roots.Runtime() + "/host.sock";
  for (bool withSocket : {false, true}) {
    SCOPED_TRACE(withSocket ? "a socket" : "neither");
    int listener = -1;
    if (withSocket) {
      listener = ListeningSocket(socket);
      ASSERT_GE(listener, 0);
    }
    const std::string out = roots.Top() + "/out", err = roots.Top() + "/err";
    Child child;
    ASSERT_TRUE(child.Start({BrensvcPath(), "--plugins", plugins, "--host-wait", "600"}, out, err));
    if (withSocket) {
      // it stays, on the socket, waiting for its host
      EXPECT_TRUE(WaitUntil([&] {
        return ReadFile(err).find("host " + socket + "\n") != std::string::npos;
      })) << ReadFile(err);
      EXPECT_EQ(ReadFile(err).find("no host here"), std::string::npos) << ReadFile(err);
      child.Signal(SIGTERM);
      EXPECT_EQ(child.Wait(kTimeout), 0);
      close(listener);
      unlink(socket.c_str());
      continue;
    }
    EXPECT_EQ(child.Wait(kTimeout), 0);
    const std::string said = ReadFile(err);
    const std::string line = std::string("no host here: neither the virtio-serial port ") + port +
                             " nor the socket " + socket + " is there";
    size_t at = said.find(line);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find("no host here", at + 1), std::string::npos) << "said twice: " << said;
    EXPECT_EQ(said.find("starting"), std::string::npos) << said;
    // brenctl status reads the same
    EXPECT_EQ(ReadFile(roots.Runtime() + "/status").rfind(line, 0), 0u)
        << ReadFile(roots.Runtime() + "/status");
  }
}

class DaemonTest : public ::testing::Test {
protected:
  void SetUp() override { h.AddTestPlugins(); }
  // Returns once the host has recorded the service's capabilities, so a test can send commands
  // right away. Without that wait, log and record counts would race with the start.
  void StartReady(const ServiceSettings &settings = {}) {
    ASSERT_TRUE(h.StartHost());
    ASSERT_TRUE(h.StartService(settings));
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapsOn)));
  }
  SystemHarness h;
};

// ---- the configuration path

TEST_F(DaemonTest, AConfigurationThatIsNoRegularFileIsRefusedWithoutBlocking) {
  // A plain open of a fifo for reading blocks until a writer comes, and a read of /dev/zero to its
  // end doesn't finish. Either would hang a service that didn't look at the file type first.
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
  } cases[] = {
      {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"endless device", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
  };
  // One host serves both cases; the service is started and stopped in each.
  ASSERT_TRUE(h.StartHost());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left, as mkfifo and symlink fail on an existing path. For the
    // link this removes the link itself, not the device.
    unlink(h.ConfigPath().c_str());
    c.make(h.ConfigPath());
    ASSERT_TRUE(h.StartService());
    // Reaching the plug-ins shows that loading the configuration didn't block.
    ASSERT_TRUE(h.WaitForLog("alpha: loaded in brensvc inVirtualMachine=1"));
    // at the start there is no previous configuration to keep
    EXPECT_EQ(h.CountLog("config: cannot read " + h.ConfigPath() +
                         ": not a regular file; using the defaults"),
              1u);
    // SIGHUP takes the same path, and the service still hears SIGTERM
    ASSERT_TRUE(h.Service().Signal(SIGHUP));
    // The second occurrence, the first being the one from the start. The text stops before the
    // ending, which may differ when there is a configuration to keep.
    ASSERT_TRUE(h.WaitForLog("config: cannot read " + h.ConfigPath(), 2));
    // Status 0 shows that the service left by its own stop path after the refused reload.
    ASSERT_EQ(h.StopService(SIGTERM), 0);
  }
}

// Mistakes in a configuration that parses are warned about when it loads:
// at the start the file is used (the code reading a bad value takes its
// default), a changed file with mistakes is not loaded and the one in use
// stays; the service runs on.
TEST_F(DaemonTest, SettingsAreCheckedAtTheStart_AndAReloadWithMistakesKeepsThePrevious) {
  const std::string missing = h.Top() + "/missing.pem";
  const std::string at = "WARNING brensvc: config: " + h.ConfigPath();
  const std::string unknown =
      at + ":2: [pantrelupgrade] polcy=off: unknown key (did you mean policy?); it is ignored\n";
  const std::string scheme = at + ":4: [brentools] pantrel-url=ftp://store/: unsupported scheme "
                                  "\"ftp\" (http, https or file only)\n";
  const std::string anchors = at + ":5: [brentools] trust-anchors=" + missing +
                              ": cannot read the trust anchors " + missing +
                              ": No such file or directory\n";
  h.WriteConfig("[pantrelupgrade]\npolcy=off\n[brentools]\npantrel-url=ftp://store/\n"
                "trust-anchors=" + missing + "\n");
  StartReady();
  EXPECT_EQ(h.CountLog(unknown), 1u);
  EXPECT_EQ(h.CountLog(scheme), 1u);
  EXPECT_EQ(h.CountLog(anchors), 1u);
  // a new mistake: SIGHUP (or the watch, whichever comes first) refuses it
  h.WriteConfig("[pantrelupgrade]\npolicy=off\n[brentools]\npantrel-uri=http://store/\n");
  ASSERT_TRUE(h.Service().Signal(SIGHUP));
  ASSERT_TRUE(h.WaitForLog("config: " + h.ConfigPath() +
                           " not loaded: 1 mistake; keeping the previous configuration"));
  EXPECT_EQ(h.CountLog(at + ":4: [brentools] pantrel-uri=http://store/: unknown key (did you "
                            "mean pantrel-url?); it is ignored\n"),
            1u);
  EXPECT_EQ(h.CountLog("alpha: tcs_conf_reload"), 0u);
  // mended, it loads and the plug-ins hear of it
  h.WriteConfig("[pantrelupgrade]\npolicy=off\n[brentools]\npantrel-url=http://store/\n");
  ASSERT_TRUE(h.Service().Signal(SIGHUP));
  ASSERT_TRUE(h.WaitForLog("alpha: tcs_conf_reload"));
  EXPECT_EQ(h.CountLog("config: reloaded " + h.ConfigPath()), 1u);
  std::optional<Record> r = h.ToGuest("send beta.echo x", "beta.echo x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, "args=x size=1");
}

// brensvc --check-config judges a file as the service would load it, beside
// a running service (it takes no lock and touches neither root).
TEST_F(DaemonTest, CheckConfigPrintsEachMistakeWithItsLine_AndFailsOnAny) {
  StartReady();
  struct Case {
    const char *what;
    std::string text; // "\x01": no file
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"clean", "[pantrelupgrade]\npolicy=off\npoll-interval=0\n", 0, "", ""},
      {"mistakes", "[pantrelupgarde]\npolicy=off\n[pantrelupgrade]\npoll-interval=60\n"
                   "policy=always\n",
       1,
       h.ConfigPath() + ":1: [pantrelupgarde]: unknown section (did you mean [pantrelupgrade]?); "
                        "its keys are ignored\n" +
           h.ConfigPath() + ":4: [pantrelupgrade] poll-interval=60: out of range: want 0 (none) "
                            "or 900 to 2147483 seconds; the default 3600 is used\n" +
           h.ConfigPath() + ":5: [pantrelupgrade] policy=always: not off, manual or powercycle; "
                            "the default manual is used\n",
       ""},
      // another plug-in may read a section unlike any of ours: a note, no mistake
      {"another plug-in's section", "[test]\nvalue=1\n", 0,
       h.ConfigPath() + ":1: [test]: a section no part of this service reads (another plug-in "
                        "may)\n",
       ""},
      {"does not parse", "[pantrelupgrade\n", 1, "", h.ConfigPath() + ": cannot parse: "},
      {"named and missing", "\x01", 1, "",
       h.ConfigPath() + ": cannot read: No such file or directory\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(h.ConfigPath().c_str());
    if (c.text != "\x01") {
      h.WriteConfig(c.text);
    }
    std::vector<std::string> argv = {BrensvcPath(), "--check-config", "--config", h.ConfigPath()};
    std::string out = h.Top() + "/check.out", err = h.Top() + "/check.err";
    Child child;
    ASSERT_TRUE(child.Start(argv, out, err));
    EXPECT_EQ(child.Wait(kTimeout), c.status);
    EXPECT_EQ(ReadFile(out), c.out);
    EXPECT_EQ(ReadFile(err).rfind(c.err, 0), 0u) << ReadFile(err);
  }
  // the running service heard nothing of the checks
  EXPECT_EQ(h.CountLog("another brensvc"), 0u);
}

TEST_F(DaemonTest, AConfigurationNamedOnTheCommandLineThatIsMissingIsAWarning) {
  // No configuration is written first, so the path the harness passes doesn't exist.
  StartReady();
  EXPECT_EQ(h.CountLog("WARNING brensvc: config: " + h.ConfigPath() +
                       " (named by --config) does not exist; using the defaults\n"),
            1u);
}

// ---- one service per runtime root

std::string RuntimeRoot() { return getenv("BRENTOOLS_RUNTIME_ROOT"); }
std::string PidFile() { return RuntimeRoot() + "/brensvc.pid"; }

TEST_F(DaemonTest, ASecondServiceOnTheSameRootsIsRefused_TheFirstRunsOn) {
  StartReady();
  pid_t first = h.Service().Pid();
  EXPECT_EQ(ReadFile(PidFile()), std::to_string(first) + "\n");
  std::string out = h.Top() + "/second.out", err = h.Top() + "/second.err";
  Child second;
  // Started directly rather than through the harness, so that h.Service() still refers to the
  // first process. It gets the same plug-in folder, configuration and socket.
  ASSERT_TRUE(second.Start({BrensvcPath(), "--debug", "--plugins", h.PluginDir(), "--config",
                            h.ConfigPath(), "--host-socket", h.HostSocket()},
                           out, err));
  EXPECT_EQ(second.Wait(kTimeout), 1);
  // The whole of stderr is compared, so the refusal has to be this one line and must name the pid
  // of the running service.
  EXPECT_EQ(ReadFile(err), "brensvc: another brensvc (pid " + std::to_string(first) +
                               ") already runs on " + RuntimeRoot() + "\n");
  EXPECT_EQ(ReadFile(out), "");
  // the first one is untouched: its pid file, its host, its commands
  EXPECT_EQ(ReadFile(PidFile()), std::to_string(first) + "\n");
  // Still one announcement at the host: the second process didn't connect and register before it
  // gave up.
  EXPECT_EQ(h.Count(SystemHarness::FromGuest(kCapsOn)), 1u);
  std::optional<Record> r = h.ToGuest("send beta.echo x", "beta.echo x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, "args=x size=1");
  EXPECT_EQ(h.CountLog(" starting: "), 1u);
}

TEST_F(DaemonTest, APidFileLeftBehindDoesNotBlockTheNextStart) {
  // a pid file naming a live process that holds no lock (this test) ...
  ASSERT_TRUE(g_file_set_contents(PidFile().c_str(), (std::to_string(getpid()) + "\n").c_str(),
                                  -1, nullptr));
  // The pid in the file belongs to a live process, yet the start succeeds: holding the lock
  // counts, not what the file says.
  StartReady();
  // The stale pid has been replaced by the service's own.
  EXPECT_EQ(ReadFile(PidFile()), std::to_string(h.Service().Pid()) + "\n");
  // ... and the one a killed service leaves
  h.Service().Kill();
  // A killed process can't remove its pid file, but the kernel drops its locks, so the next start
  // can take over.
  ASSERT_TRUE(h.StartService());
  // Waits for the second announcement; the first came from the service that was killed.
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapsOn), 2));
  EXPECT_EQ(ReadFile(PidFile()), std::to_string(h.Service().Pid()) + "\n");
}

// a pid file that is a link is never written through
TEST_F(DaemonTest, APidFileThatIsALinkIsRefused) {
  // Known content in the target, so that both writing and truncating through the link would show.
  const std::string target = h.Top() + "/elsewhere";
  ASSERT_TRUE(g_file_set_contents(target.c_str(), "keep\n", -1, nullptr));
  ASSERT_EQ(symlink(target.c_str(), PidFile().c_str()), 0);
  std::string out = h.Top() + "/svc.out", err = h.Top() + "/svc.err";
  Child child;
  ASSERT_TRUE(child.Start({BrensvcPath(), "--plugins", h.PluginDir(), "--config", h.ConfigPath(),
                           "--host-socket", h.HostSocket()},
                          out, err));
  // Refused with status 1 rather than replacing the link and carrying on.
  EXPECT_EQ(child.Wait(kTimeout), 1);
  EXPECT_EQ(ReadFile(err),
            "brensvc: cannot open " + PidFile() + ": it is a symbolic link\n");
  EXPECT_EQ(ReadFile(target), "keep\n");
}

// ---- signals

TEST_F(DaemonTest, SighupRereadsTheConfiguration_AndTheServiceStaysUp) {
  h.WriteConfig("[test]\nvalue=one\n");
  StartReady();
  ASSERT_TRUE(h.Service().Signal(SIGHUP));
  // The file wasn't touched since the start, so the signal leads to a reread that finds the same
  // bytes.
  ASSERT_TRUE(h.WaitForLog(h.ConfigPath() + " unchanged"));
  EXPECT_EQ(h.CountLog("SIGHUP: rereading " + h.ConfigPath()), 1u);
  // A plug-in is told of a reload when the content has changed, not for each SIGHUP.
  EXPECT_EQ(h.CountLog("alpha: tcs_conf_reload"), 0u);
  // still up: commands are answered and nothing was switched off
  std::optional<Record> r = h.ToGuest("send beta.echo x", "beta.echo x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, "args=x size=1");
  // None before the stop and one after it, so the service didn't begin to shut down on SIGHUP,
  // whose default action would end the process.
  EXPECT_EQ(h.Count(SystemHarness::FromGuest(kCapsOff)), 0u);
  ASSERT_EQ(h.StopService(SIGTERM), 0);
  EXPECT_EQ(h.Count(SystemHarness::FromGuest(kCapsOff)), 1u);
}

TEST_F(DaemonTest, StopSignalsDuringTheStopNeverKillTheService) {
  StartReady();
  // Kept for the loop below, which signals the process directly.
  pid_t pid = h.Service().Pid();
  // SIGTERM, then one signal after another until the process has ended:
  // some land while it stops, some while it tears down
  ASSERT_TRUE(h.Service().Signal(SIGTERM));
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  int sent = 0;
  for (;;) {
    // Cleared, so that si_pid stays 0 while the process is still running.
    siginfo_t info = {};
    // WNOWAIT reports the end without reaping the process. Its pid therefore can't be given to
    // another process while signals are still being sent, and the exit status is left for Wait
    // below.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    if (info.si_pid == pid || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    // Alternates the two stop signals: sent is 0 at first, which gives SIGTERM, then 1 gives
    // SIGINT, and so on.
    kill(pid, (sent++ % 2) != 0 ? SIGINT : SIGTERM);
    // A short pause spreads the signals over the whole stop instead of piling them up at its
    // start.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // A process ended by a signal's default action would not give exit status 0.
  EXPECT_EQ(h.Service().Wait(kTimeout), 0) << sent << " signals sent";
  // The repeated signals must not start the stop again: one closing line, and one shutdown event
  // for the plug-in.
  EXPECT_EQ(h.CountLog("brensvc stopped"), 1u);
  EXPECT_EQ(h.CountLog("alpha: tcs_shutdown"), 1u);
}

// ---- systemd

TEST_F(DaemonTest, TellsSystemdReadyOncePluginsLoaded_KeepsTheWatchdogFed_AndSaysStopping) {
  // Bound before the service starts, or its first notification would have nowhere to go.
  NotifySocket notify(h.Top() + "/notify.sock");
  ASSERT_TRUE(notify.Bound());
  ServiceSettings settings;
  // 100000 microseconds are 100 ms; feeding at half that time gives the 50 ms expected below.
  settings.env = {{"NOTIFY_SOCKET", h.Top() + "/notify.sock"}, {"WATCHDOG_USEC", "100000"}};
  ASSERT_TRUE(h.StartHost());
  ASSERT_TRUE(h.StartService(settings));
  ASSERT_TRUE(WaitUntil([&] { return notify.Count("READY=1") == 1; }));
  // ready comes only after the plug-ins loaded
  EXPECT_EQ(h.CountLog("plugins: 2 of 2 loaded"), 1u);
  // a keep-alive every 50 ms, from the main loop
  ASSERT_TRUE(WaitUntil([&] { return notify.Count("WATCHDOG=1") >= 3; }));
  ASSERT_EQ(h.StopService(SIGTERM), 0);
  // Kept in order of arrival, which is what the comparison of positions below needs.
  std::vector<std::string> all = notify.Received();
  auto ready = std::find(all.begin(), all.end(), "READY=1");
  auto stopping = std::find(all.begin(), all.end(), "STOPPING=1");
  // Has to be fatal: if it were missing, find would give the end, and READY would count as coming
  // before it.
  ASSERT_NE(stopping, all.end());
  EXPECT_LT(ready, stopping);
  EXPECT_EQ(notify.Count("READY=1"), 1u);
  EXPECT_EQ(notify.Count("STOPPING=1"), 1u);
}

// ---- the log

TEST_F(DaemonTest, LogLinesCarryMilliseconds_AndDebugIsOurOwnUnlessGlibIsAskedFor) {
  // The same run twice, the second time with GLib's debug output asked for through the
  // environment.
  struct Case {
    std::map<std::string, std::string> env;
    bool glibDebug;
  } cases[] = {{{}, false}, {{{"G_MESSAGES_DEBUG", "all"}}, true}};
  ASSERT_TRUE(h.StartHost());
  for (const auto &c : cases) {
    ServiceSettings settings;
    settings.env = c.env;
    // The host runs on and its records add up, so each round waits for one more than it found: 1
    // in the first, 2 in the second.
    size_t before = h.Count(SystemHarness::FromGuest(kCapsOn));
    ASSERT_TRUE(h.StartService(settings)); // the harness passes --debug
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapsOn), before + 1));
    // Stopped before the log is read, so that no line is still being written.
    ASSERT_EQ(h.StopService(SIGTERM), 0);
    std::string log = h.ServiceLog();
    // our own debug lines are there
    EXPECT_NE(log.find(" DEBUG brensvc: emitting tcs_capabilities"), std::string::npos);
    // Checks both directions: GLib's debug lines have to be absent in the first round and present
    // in the second.
    EXPECT_EQ(log.find(" DEBUG GLib") != std::string::npos, c.glibDebug) << log;
    // Date, time with three digits of milliseconds, level in capitals, then the domain and a
    // colon, as in "2001-02-03 04:05:06.789 DEBUG brensvc: ".
    const char *stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z]+ \S+: )";
    size_t lines = 0;
    // Takes one line at a time without its newline; a tail with no newline is not looked at.
    for (size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string line = log.substr(pos, nl - pos);
      EXPECT_TRUE(g_regex_match_simple(stamp, line.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
          << line;
      lines++;
    }
    // An empty log would pass the loop without a single check.
    EXPECT_GT(lines, 5u);
  }
}

// ---- a host that is slow to say who it is

// A host on the service's socket that answers every request ("1 2" to the
// version query, an empty success to the rest), but drops its first
// connection at the first request, or answers that request late.
class ScriptedHost {
public:
  enum class Mode { DropFirstConnection, AnswerFirstLate };
  // Binds in the constructor, so the socket is there before a test starts the service. A failure
  // is kept in listening_ for the test to assert on.
  ScriptedHost(const std::string &path, Mode mode, std::chrono::milliseconds late)
      : mode_(mode), late_(late) {
    // A sequenced-packet socket keeps message boundaries, so one recv gives one whole frame and no
    // reassembly is needed.
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // One byte less than the array, which was zeroed above, so the path stays terminated.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind fails when the path already exists.
    unlink(path.c_str());
    listening_ = bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                 listen(listen_, 4) == 0;
    path_ = path;
    // Started last, when the socket and the path are in place for the thread to use.
    thread_ = std::thread([this] { Run(); });
  }
  // The thread has to be joined before the socket is closed, as it may still be polling it. It
  // sees stop_ within about 20 ms, or after the late answer's sleep if it is in that.
  ~ScriptedHost() {
    stop_ = true;
    thread_.join();
    close(listen_);
    unlink(path_.c_str());
  }
  bool Listening() const { return listening_; }
  // Gives a copy, so the caller can go through it while the thread keeps adding.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t Count(const std::string &text) {
    auto all = Requests();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }

private:
  bool Readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    // A short wait, so the loops come back to look at stop_ while nothing arrives.
    return poll(&p, 1, 20) > 0;
  }
  // Serves one connection at a time; another one waits in the listen queue until Serve returns.
  void Run() {
    int connections = 0;
    while (!stop_) {
      if (!Readable(listen_)) {
        continue;
      }
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      connections++;
      Serve(fd, connections == 1);
      close(fd);
    }
  }
  void Serve(int fd, bool first) {
    bool answeredOne = false;
    // Room for the largest frame, since a longer packet would be cut off by recv.
    std::string buf(sizeof(wire::Header) + wire::kMaxPayload, '\0');
    while (!stop_) {
      if (!Readable(fd)) {
        continue;
      }
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        return;
      }
      std::optional<wire::Frame> frame = wire::Decode(buf.data(), static_cast<size_t>(n));
      // Frames that don't decode or are not requests are passed over without a reply.
      if (!frame || frame->kind != wire::Kind::Request) {
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the mode is looked at, so a request that is dropped or answered late
        // counts as well.
        requests_.push_back(frame->payload);
      }
      if (first && !answeredOne && mode_ == Mode::DropFirstConnection) {
        // Run closes the connection on return, so the service sees its first question end without
        // an answer.
        return;
      }
      if (first && !answeredOne && mode_ == Mode::AnswerFirstLate) {
        // Holds up this whole connection: a question repeated meanwhile waits in the socket and is
        // answered afterwards.
        std::this_thread::sleep_for(late_);
      }
      answeredOne = true;
      std::string reply = frame->payload == "brencheck.host_version" ? "1 2" : "";
      // The reply carries the request's id, which ties it to its question even when it comes late.
      std::string out = wire::Encode({wire::Kind::Reply, true, true, frame->id, reply});
      // Without MSG_NOSIGNAL, a peer that has gone away would raise SIGPIPE and end the test
      // program.
      send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  Mode mode_;
  std::chrono::milliseconds late_;
  std::string path_;
  int listen_ = -1;
  bool listening_ = false;
  // Atomic, as the destructor sets it while the thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class SlowHostTest : public DaemonTest, public ::testing::WithParamInterface<ScriptedHost::Mode> {};

TEST_P(SlowHostTest, PluginsLoadInsideAVmOnceTheHostAnswers) {
  // 400 ms is twice the reply timeout of 200 ms set below, so in the late mode the first wait runs
  // out before the answer comes.
  ScriptedHost host(h.HostSocket(), GetParam(), 400ms);
  ASSERT_TRUE(host.Listening());
  ServiceSettings settings;
  settings.env = {{"BRENSVC_TEST_REPLY_TIMEOUT_MS", "200"}};
  ASSERT_TRUE(h.StartService(settings));
  // Waits for the line without its digit, so a wrong 0 fails at once in the next check instead of
  // running into the timeout.
  ASSERT_TRUE(h.WaitForLog("alpha: loaded in brensvc inVirtualMachine="));
  EXPECT_EQ(h.CountLog("alpha: loaded in brensvc inVirtualMachine=1"), 1u);
  EXPECT_EQ(h.CountLog("inVirtualMachine=0"), 0u);
  // The capabilities reach the host once, despite the repeated question or the new connection.
  ASSERT_TRUE(WaitUntil([&] { return host.Count(kCapsOn) == 1; }));
  // asked again after the silence (or on the next connection)
  EXPECT_GE(host.Count("brencheck.host_version"), 2u);
  ASSERT_EQ(h.StopService(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SlowHostTest,
                         ::testing::Values(ScriptedHost::Mode::DropFirstConnection,
                                           ScriptedHost::Mode::AnswerFirstLate),
                         [](const ::testing::TestParamInfo<ScriptedHost::Mode> &info) {
                           // These names become part of the test names, where googletest accepts
                           // letters, digits and underscores.
                           return info.param == ScriptedHost::Mode::DropFirstConnection
                                      ? "DropsTheFirstConnection"
                                      : "AnswersTheFirstQueryLate";
                         });

TEST_F(DaemonTest, AHostAfterTheHostWaitSetsInVirtualMachineAndGetsTheCapabilities) {
  ServiceSettings settings;
  // No waiting for a host, so the plug-ins load before one exists and are told 0.
  settings.hostWaitSeconds = 0;
  ASSERT_TRUE(h.StartService(settings));
  ASSERT_TRUE(h.WaitForLog("alpha: loaded in brensvc inVirtualMachine=0"));
  ASSERT_TRUE(h.StartHost());
  // The late host still gets the full announcement, though the plug-ins loaded without it.
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapsOn)));
  EXPECT_EQ(h.CountLog("a host answered after the plug-ins loaded outside a virtual machine"), 1u);
  // the first host of the run is no restart
  EXPECT_EQ(h.CountLog("alpha: tcs_reset"), 0u);
}

} // namespace
} // namespace systest

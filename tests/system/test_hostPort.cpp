// The service over a virtio-serial port, the host over QEMU's chardev
// socket.  QEMU's part is played by the test: the server socket that
// brenhost --chardev connects to, and a pty standing in for the guest's
// port device, linked where brensvc --host-port opens it (as udev links
// /dev/virtio-ports/NAME).  Both ends speak the stream framing; what is
// checked is what a person sees: the host's transcript and the service's log.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <brentools/rpcStream.h>

#include "upgradeFixture.h"

namespace systest {
namespace {

namespace wire = brentools::wire;

// QEMU's side of the port.  While a host is connected to the socket, bytes
// go both ways between it and the pty.  When the host goes, the pty hangs
// up (the guest's port reads its end, as a port does when its host leaves)
// and a fresh one is linked once the next host connects; with
// SetHangUpOnClose(false) the guest is not told (a reconnect it missed).
class ChardevStandIn {
public:
  ChardevStandIn(std::string socketPath, std::string portLink)
      : socketPath_(std::move(socketPath)), portLink_(std::move(portLink)) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    ready_ = listenFd_ >= 0 &&
             bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
             listen(listenFd_, 1) == 0 && pipe2(wake_, O_CLOEXEC) == 0 && NewPty();
    if (ready_) {
      relay_ = std::thread([this] { Relay(); });
    }
  }
  ~ChardevStandIn() {
    stop_ = true;
    if (relay_.joinable()) {
      char c = 0;
      EXPECT_EQ(write(wake_[1], &c, 1), 1);
      relay_.join();
    }
    ClosePty();
    if (hostFd_ >= 0) {
      close(hostFd_);
    }
    for (int fd : {listenFd_, wake_[0], wake_[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    unlink(socketPath_.c_str());
  }

  bool Ready() const { return ready_; }
  // closes the host's connection, as QEMU does when its chardev goes
  void DropHost() {
    drop_ = true;
    char c = 0;
    EXPECT_EQ(write(wake_[1], &c, 1), 1);
  }
  void SetHangUpOnClose(bool hangUp) { hangUpOnClose_ = hangUp; }
  // hosts that have connected so far
  int Connections() const { return connections_.load(); }

  // Bytes to the guest as if the host had sent them, behind a whole frame
  // of a command the service does not know (it logs that it heard it):
  // once heard, the bytes behind it have reached the port too (a pty moves
  // what is written to its reader a little later).  The command's name.
  std::string Inject(const std::string &bytes) {
    std::string ping = "standin.ping." + std::to_string(++injected_);
    std::string all = wire::EncodeStream({wire::Kind::Request, false, false, 900, ping}) + bytes;
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(write(masterFd_, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    return ping;
  }
  // true once the guest has read all that came to the port
  bool Drained() {
    return WaitUntil([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      int queued = -1;
      return ioctl(slaveFd_, FIONREAD, &queued) == 0 && queued == 0;
    });
  }

private:
  // a raw pty (no byte of a frame is translated), its slave linked at portLink_
  bool NewPty() {
    std::lock_guard<std::mutex> lock(mutex_);
    masterFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (masterFd_ < 0 || grantpt(masterFd_) != 0 || unlockpt(masterFd_) != 0) {
      return false;
    }
    struct termios t;
    if (tcgetattr(masterFd_, &t) != 0) {
      return false;
    }
    cfmakeraw(&t);
    if (tcsetattr(masterFd_, TCSANOW, &t) != 0) {
      return false;
    }
    const char *name = ptsname(masterFd_);
    // held open here too: the master never reads the end while the guest
    // reopens its port, and Inject can see what the guest has not read
    slaveFd_ = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    std::string tmp = portLink_ + ".new";
    unlink(tmp.c_str());
    return slaveFd_ >= 0 && symlink(name, tmp.c_str()) == 0 &&
           rename(tmp.c_str(), portLink_.c_str()) == 0;
  }
  void ClosePty() {
    std::lock_guard<std::mutex> lock(mutex_);
    unlink(portLink_.c_str());
    for (int *fd : {&masterFd_, &slaveFd_}) {
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    }
  }

  static bool Copy(int from, int to) {
    char buffer[65536];
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) {
        return false;
      }
      done += w;
    }
    return true;
  }

  void Relay() {
    while (!stop_) {
      int master;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        master = masterFd_;
      }
      struct pollfd p[3] = {{wake_[0], POLLIN, 0},
                            {hostFd_ >= 0 ? hostFd_ : listenFd_, POLLIN, 0},
                            {hostFd_ >= 0 ? master : -1, POLLIN, 0}};
      if (poll(p, 3, -1) < 0) {
        continue;
      }
      if (p[0].revents != 0) {
        char c;
        EXPECT_EQ(read(wake_[0], &c, 1), 1);
        if (stop_) {
          return;
        }
        if (drop_.exchange(false) && hostFd_ >= 0) {
          close(hostFd_);
          hostFd_ = -1;
          if (hangUpOnClose_) {
            ClosePty();
          }
        }
        continue;
      }
      if (hostFd_ < 0) {
        if (p[1].revents & POLLIN) {
          hostFd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (hostFd_ >= 0) {
            bool fresh;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              fresh = masterFd_ < 0;
            }
            if (fresh) {
              NewPty();
            }
            connections_++;
          }
        }
        continue;
      }
      bool hostGone = false;
      if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
        std::lock_guard<std::mutex> lock(mutex_); // Inject writes there too
        hostGone = !Copy(hostFd_, master);
      }
      if (!hostGone && (p[2].revents & POLLIN) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        Copy(master, hostFd_);
      }
      if (hostGone) {
        close(hostFd_);
        hostFd_ = -1;
        if (hangUpOnClose_) {
          ClosePty(); // the next host gets a fresh one
        }
      }
    }
  }

  std::string socketPath_, portLink_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int hostFd_ = -1; // the relay's own
  std::mutex mutex_; // the pty's descriptors and writes to the master
  int masterFd_ = -1;
  int slaveFd_ = -1;
  bool ready_ = false;
  std::atomic<bool> hangUpOnClose_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> connections_{0};
  int injected_ = 0;
  std::thread relay_;
};

const std::string kVersionAsk = "brencheck.host_version";

// The first part of a host's "pantrelUpgrade.start" as its stream carries
// it: the host went before the rest.
std::string HalfAStart() {
  std::string frame = wire::EncodeStream({wire::Kind::Request, false, false, 77, kStart});
  return frame.substr(0, wire::kStreamPrefix + sizeof(wire::Header) + 8);
}

class HostPortTest : public UpgradeTest {
public:
  // bytes to the guest as the host's; true once the guest has read them
  bool Inject(const std::string &bytes) {
    std::string ping = qemu_->Inject(bytes);
    return h.WaitForLog("host command " + ping + " is unknown") && qemu_->Drained();
  }

  void SetUp() override {
    UpgradeTest::SetUp();
    chardev_ = h.Top() + "/chardev.sock";
    port_ = h.Top() + "/org.brennic.tools.0";
    qemu_ = std::make_unique<ChardevStandIn>(chardev_, port_);
    if (!qemu_->Ready()) {
      GTEST_SKIP() << "no pty to stand in for the port (" << g_strerror(errno) << ")";
    }
  }

  bool StartHost() {
    HostSettings host;
    host.extraArgs = {"--pantrel", "on"};
    return h.StartHost(host, chardev_);
  }

  // host, configuration and service, up to the capabilities
  void StartBothOverThePort(std::map<std::string, std::string> env = {}) {
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(WaitUntil([&] { return !h.StoreUrl().empty(); }));
    Configure("manual", "");
    ServiceSettings service;
    service.hostPort = port_;
    service.firstCheckMs = 60000;
    service.env = std::move(env);
    ASSERT_TRUE(h.StartService(service));
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn)));
  }

  // a new host serves its store at an address of its own
  void ConfigureForTheNewHost() {
    size_t reloads = h.CountLog("emitting tcs_conf_reload");
    ASSERT_TRUE(WaitUntil([&] { return !h.StoreUrl().empty(); }));
    Configure("manual", "");
    ASSERT_TRUE(h.WaitForLog("emitting tcs_conf_reload", reloads + 1));
  }

  // a host "start" over the port runs to install state 3 and a launch
  void StartRunsToALaunch(size_t runs) {
    std::optional<Record> reply = HostStart();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    ASSERT_TRUE(WaitForRunEnd(runs));
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest("hyx.tools.set_install_state 3")));
    EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));
    // the installer runs on after the launch was reported
    EXPECT_TRUE(WaitUntil([&] { return InstallerRecords().size() >= runs; }));
    EXPECT_EQ(InstallerRecords().size(), runs);
  }

  std::string chardev_, port_;
  std::unique_ptr<ChardevStandIn> qemu_;
};

TEST_F(HostPortTest, HandshakeCapabilitiesAndAStartToInstallState3) {
  Publish();
  StartBothOverThePort();
  EXPECT_EQ(h.Count(SystemHarness::FromGuest(kVersionAsk)), 1u);
  EXPECT_TRUE(h.WaitForLog("host link: connected to " + port_));
  StartRunsToALaunch(1);
  // nothing on the stream was out of step
  EXPECT_EQ(h.CountLog("that were no frame"), 0u);
  EXPECT_EQ(h.HostStdout().find("that were no frame"), std::string::npos);
}

// The host goes in the middle of a frame and another connects: the guest
// reads the port's end, drops the half frame and starts afresh with the new
// host (its handshake again); the half "start" never runs.
TEST_F(HostPortTest, HostReconnectMidFrameStartsAfresh) {
  Publish();
  StartBothOverThePort();
  ASSERT_TRUE(Inject(HalfAStart()));
  ASSERT_EQ(h.StopHost(), 0);
  ASSERT_TRUE(h.WaitForLog("SocketRpcChannel: " + std::to_string(HalfAStart().size()) +
                           " bytes of an unfinished frame dropped"));
  ASSERT_TRUE(h.WaitForLog("host link: lost the host; reconnecting"));
  ASSERT_TRUE(StartHost());
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kVersionAsk)));
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn)));
  EXPECT_EQ(qemu_->Connections(), 2);
  ConfigureForTheNewHost();
  StartRunsToALaunch(1);
  EXPECT_EQ(h.CountLog("PTUpgradePantrelCheckTask: run ended"), 1u);
}

// The same, but the guest is not told that the host went (its reconnect
// was too quick to see): the half frame stays unfinished, and after the
// send timeout the guest gives the stream up and starts afresh all the same.
TEST_F(HostPortTest, ReconnectTheGuestDidNotSeeEndsWithTheUnfinishedFrame) {
  Publish();
  qemu_->SetHangUpOnClose(false);
  StartBothOverThePort({{"BRENTOOLS_TEST_SEND_TIMEOUT_MS", "1000"}});
  ASSERT_TRUE(Inject(HalfAStart()));
  ASSERT_EQ(h.StopHost(), 0);
  ASSERT_TRUE(StartHost());
  ASSERT_TRUE(h.WaitForLog("SocketRpcChannel: the host left a frame unfinished for 1000 ms; "
                           "starting afresh"));
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kVersionAsk)));
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn)));
  ConfigureForTheNewHost();
  StartRunsToALaunch(1);
}

// QEMU closes the chardev under a running host: the host connects again
// by itself, and the guest, told by the port's hang-up, starts afresh with
// it.
TEST_F(HostPortTest, HostConnectsAgainWhenQemuClosesTheChardev) {
  StartBothOverThePort();
  qemu_->DropHost();
  ASSERT_TRUE(WaitUntil([&] {
    return h.HostStdout().find("the chardev at " + chardev_ + " closed; connecting again") !=
           std::string::npos;
  }));
  ASSERT_TRUE(WaitUntil([&] { return qemu_->Connections() == 2; }));
  ASSERT_TRUE(h.WaitForLog("host link: lost the host; reconnecting"));
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kVersionAsk), 2));
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn), 2));
  // the same host, the same transcript: "guest gone", then back
  EXPECT_NE(h.HostStdout().find("guest gone"), std::string::npos);
  std::optional<Record> reply = h.ToGuest("reset", "reset");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
}

// Bytes that are no frame (a foreign program on the port) are skipped with
// one warning; the frames after them still come through.
TEST_F(HostPortTest, ForeignBytesAreSkippedWithOneWarning) {
  StartBothOverThePort();
  std::string junk = "login: \r\n\x1b[0m BRNS\xff\xff\xff\xff garbage";
  ASSERT_TRUE(Inject(junk));
  ASSERT_TRUE(h.WaitForLog(" bytes that were no frame skipped"));
  std::optional<Record> reply = h.ToGuest("reset", "reset");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(h.CountLog("that were no frame skipped"), 1u);
  EXPECT_EQ(h.CountLog("host link: lost the host"), 0u);
}

// brenhost started before QEMU waits for its socket; without QEMU it gives
// up, after the (shortened) wait, with a line saying what QEMU must offer.
TEST(HostChardev, WaitsForQemuThenGivesUp) {
  SystemHarness h;
  std::string chardev = h.Top() + "/late.sock";
  setenv("BRENHOST_TEST_CHARDEV_WAIT_MS", "800", 1);
  bool started = h.StartHost({}, chardev);
  unsetenv("BRENHOST_TEST_CHARDEV_WAIT_MS");
  ASSERT_TRUE(started);
  EXPECT_EQ(h.Host().Wait(kTimeout), 1);
  EXPECT_NE(h.HostStdout().find("waiting for QEMU's chardev socket: cannot connect to " +
                                chardev + ": No such file or directory"),
            std::string::npos)
      << h.HostStdout();
  EXPECT_NE(h.HostStderr().find("brenhost: --chardev " + chardev +
                                ": nothing listens there (cannot connect to " + chardev +
                                ": No such file or directory); QEMU offers it with -chardev "
                                "socket,path=" + chardev + ",server=on,wait=off"),
            std::string::npos)
      << h.HostStderr();
}

TEST(HostChardev, ConnectsOnceQemuListens) {
  SystemHarness h;
  std::string chardev = h.Top() + "/late.sock";
  ASSERT_TRUE(h.StartHost({}, chardev));
  ASSERT_TRUE(WaitUntil([&] {
    return h.HostStdout().find("waiting for QEMU's chardev socket") != std::string::npos;
  }));
  ChardevStandIn qemu(chardev, h.Top() + "/port");
  if (!qemu.Ready()) {
    GTEST_SKIP() << "no pty to stand in for the port";
  }
  ASSERT_TRUE(WaitUntil([&] {
    return h.HostStdout().find("connected to the chardev at " + chardev) != std::string::npos;
  }));
  ServiceSettings service;
  service.hostPort = h.Top() + "/port";
  ASSERT_TRUE(h.StartService(service));
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kVersionAsk)));
  EXPECT_NE(h.HostStdout().find("guest connected"), std::string::npos);
}

// What cannot work is said at once, with the usage status.
struct BadCommandLine {
  const char *name;
  bool host; // brenhost, else brensvc
  std::vector<std::string> args; // "@" is the test's folder
  const char *line;
};

void PrintTo(const BadCommandLine &c, std::ostream *os) { *os << c.name; }

class BadCommandLineTest : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(BadCommandLineTest, RefusedWithOneLine) {
  const BadCommandLine &c = GetParam();
  testsupport::TempRoots roots;
  ASSERT_TRUE(g_file_set_contents((roots.Top() + "/file").c_str(), "x", 1, nullptr));
  std::vector<std::string> argv = {c.host ? BrenhostPath() : BrensvcPath()};
  for (std::string a : c.args) {
    if (size_t at = a.find('@'); at != std::string::npos) {
      a.replace(at, 1, roots.Top());
    }
    argv.push_back(a);
  }
  std::vector<char *> args;
  for (auto &a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                           &err, &status, nullptr));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::string line = c.line;
  if (size_t at = line.find('@'); at != std::string::npos) {
    line.replace(at, 1, roots.Top());
  }
  EXPECT_NE(std::string(err).find(line), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLineTest,
    ::testing::Values(
        BadCommandLine{"ServiceSocketAndPort", false,
                       {"--host-socket", "@/host.sock", "--host-port", "@/port"},
                       "brensvc: --host-socket and --host-port: the host is reached one way; "
                       "give one of them\n"},
        BadCommandLine{"ServicePortIsAFile", false, {"--host-port", "@/file"},
                       "brensvc: --host-port @/file: not a character device\n"},
        BadCommandLine{"ServicePortIsAFolder", false, {"--host-port", "@"},
                       "brensvc: --host-port @: not a character device\n"},
        BadCommandLine{"ServicePortEmpty", false, {"--host-port", ""},
                       "brensvc: --host-port : not a character device\n"},
        BadCommandLine{"HostSocketAndChardev", true,
                       {"--socket", "@/host.sock", "--chardev", "@/chardev.sock"},
                       "brenhost: --socket and --chardev: the guest is served one way; give one "
                       "of them (see --help)\n"}));

} // namespace
} // namespace systest

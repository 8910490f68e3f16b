// The upgrade under the faults a guest meets: the host going away in the
// middle of a run, the service stopped during a transfer, a full disk, a
// store that changes while a run reads it, and stores that never answer,
// crawl or never stop.  Each run is read where a person would see it (the
// host's transcript, the service's log, the temporary folders, the
// installer's record), and every test ends with both processes stopped the
// ordinary way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "upgradeFixture.h"

namespace systest {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kCollectionPath = "/" + kResource + "metadata.json";
const std::string kLeafPath = "/" + kResource + "12.4.7/metadata.json";
const std::string kInstallerPath = "/" + kResource + "12.4.7/brentools-installer";
const char kTaskExit[] = "DEBUG pantrelUpgrade: Exiting PTUpgradePantrelCheckTask\n";
const char kInstallerFetch[] = "PTUpgradePantrelGetFile: Fetching: /";

// ---- small helpers beyond the shared fixture's ------------------------------

// for the store's own thread, which reports a failure instead of asserting
bool WriteStoreFile(const std::string &path, const std::string &contents) {
  return g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                             nullptr);
}

std::string Sha256OfBytes(const std::string &bytes) {
  g_autofree gchar *hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
  return hex;
}

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- a store played by the test ----------------------------------------------

// An HTTP peer on loopback that serves a folder as the store does, except
// for the requests a test scripts: a hook runs before a request is answered
// (so a test can change the store between two fetches), and a path can be
// given a fault.  Each connection has its own thread; everything ends when
// the store is destroyed.
class ScriptedStore {
public:
  enum class Fault {
    None,
    NeverConnects,  // listens, never accepts, with its queue full
    NeverAnswers,   // reads the request, sends nothing
    OneByteASecond, // the whole response, a byte a second
    EndlessBody,    // 200 without a length, then 4 KiB every 100 ms for ever
  };
  using Hook = std::function<void(const std::string &path)>;

  explicit ScriptedStore(std::string dir) : dir_(std::move(dir)) {}
  ~ScriptedStore() { Stop(); }
  ScriptedStore(const ScriptedStore &) = delete;
  ScriptedStore &operator=(const ScriptedStore &) = delete;

  // faults and hooks are set before Start
  void SetFault(const std::string &path, Fault fault) { faults_.push_back({path, fault}); }
  void SetHook(const std::string &path, Hook hook) { hooks_.push_back({path, std::move(hook)}); }

  bool Start(Fault serverFault = Fault::None) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool refusing = serverFault == Fault::NeverConnects;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_, refusing ? 0 : 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      ADD_FAILURE() << "scripted store: " << g_strerror(errno);
      return false;
    }
    port_ = ntohs(addr.sin_port);
    if (refusing) {
      return FillQueue();
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // the paths asked for, in order
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  bool Asked(const std::string &path) const {
    for (const std::string &p : Requests()) {
      if (p == path) {
        return true;
      }
    }
    return false;
  }
  // whether a hook failed to change the store
  bool HookFailed() const { return hookFailed_; }
  void MarkHookFailed() { hookFailed_ = true; }

  void Stop() {
    stop_ = true;
    if (acceptor_.joinable()) {
      acceptor_.join();
    }
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(connections_);
    }
    for (std::thread &t : threads) {
      t.join();
    }
    for (int fd : fillers_) {
      close(fd);
    }
    fillers_.clear();
    if (listen_ >= 0) {
      close(listen_);
      listen_ = -1;
    }
  }

private:
  // A listener that never accepts still completes handshakes while its
  // queue has room; once the queue is full the kernel drops further SYNs,
  // so a client's connect waits until its own timeout.  Our own
  // connections fill it until one stays unconnected.
  bool FillQueue() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    for (int i = 0; i < 8; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        break;
      }
      fillers_.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        continue;
      }
      pollfd p = {fd, POLLOUT, 0};
      if (errno == EINPROGRESS && poll(&p, 1, 300) == 0) {
        return true; // this one waits: the queue is full
      }
    }
    ADD_FAILURE() << "scripted store: the listen queue never filled";
    return false;
  }

  void AcceptLoop() {
    while (!stop_) {
      pollfd p = {listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        continue;
      }
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }

  // waits up to ms for the peer to send or close; false once it closed
  // (or the store stops)
  bool PeerStillThere(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    if (stop_ || poll(&p, 1, ms) < 0) {
      return false;
    }
    if ((p.revents & (POLLHUP | POLLERR)) != 0) {
      return false;
    }
    if ((p.revents & POLLIN) != 0) {
      char buf[512];
      return recv(fd, buf, sizeof buf, 0) > 0;
    }
    return !stop_;
  }

  // false once the peer is gone or the store stops: a peer that no longer
  // reads never holds a connection's thread
  bool SendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd p = {fd, POLLOUT, 0};
        if (stop_) {
          return false;
        }
        poll(&p, 1, 50);
        continue;
      }
      if (n <= 0) {
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(int fd) {
    std::string request;
    char buf[1024];
    auto deadline = Clock::now() + kTimeout;
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p = {fd, POLLIN, 0};
      if (stop_ || Clock::now() > deadline) {
        return;
      }
      if (poll(&p, 1, 50) <= 0) {
        continue;
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        return;
      }
      request.append(buf, static_cast<size_t>(n));
    }
    // "GET /path HTTP/1.1"
    size_t from = request.find(' ') + 1;
    std::string path = request.substr(from, request.find(' ', from) - from);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(path);
    }
    for (const auto &[hookPath, hook] : hooks_) {
      if (hookPath == path) {
        hook(path);
      }
    }
    Fault fault = Fault::None;
    for (const auto &[faultPath, f] : faults_) {
      if (faultPath == path) {
        fault = f;
      }
    }

    std::string body;
    bool found = path.find("..") == std::string::npos &&
                 g_file_test((dir_ + path).c_str(), G_FILE_TEST_IS_REGULAR);
    if (found) {
      body = ReadFile(dir_ + path);
    }
    std::string response =
        found ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body
              : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
    switch (fault) {
    case Fault::None:
    case Fault::NeverConnects:
      SendAll(fd, response.data(), response.size());
      return;
    case Fault::NeverAnswers:
      while (PeerStillThere(fd, 50)) {
      }
      return;
    case Fault::OneByteASecond:
      for (char c : response) {
        if (!SendAll(fd, &c, 1)) {
          return;
        }
        for (int slice = 0; slice < 20; slice++) {
          if (!PeerStillThere(fd, 50)) {
            return;
          }
        }
      }
      return;
    case Fault::EndlessBody: {
      const char head[] = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      if (!SendAll(fd, head, sizeof head - 1)) {
        return;
      }
      std::string slice(4096, 'x');
      // bounded all the same: 30 s at most
      for (int i = 0; i < 300 && SendAll(fd, slice.data(), slice.size()); i++) {
        if (!PeerStillThere(fd, 100)) {
          return;
        }
      }
      return;
    }
    }
  }

  std::string dir_;
  std::vector<std::pair<std::string, Fault>> faults_;
  std::vector<std::pair<std::string, Hook>> hooks_;
  int listen_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hookFailed_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> requests_;
};

// ---- a small file system that fills --------------------------------------------

// A tmpfs of the given size on a folder of its own, unmounted and removed
// when this goes, whatever the test did.
class SmallTmpfs {
public:
  SmallTmpfs() = default;
  ~SmallTmpfs() {
    if (mounted_ && umount2(dir_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "cannot unmount " << dir_ << ": " << g_strerror(errno);
    }
    if (!dir_.empty()) {
      testsupport::RemoveTree(dir_);
    }
  }
  SmallTmpfs(const SmallTmpfs &) = delete;
  SmallTmpfs &operator=(const SmallTmpfs &) = delete;

  // "" when mounted, else why not
  std::string Mount(const std::string &options) {
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *dir = g_dir_make_tmp("pt-faults-tmpfs-XXXXXX", &error);
    if (dir == nullptr) {
      return error->message;
    }
    dir_ = dir;
    if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return std::string("mount -t tmpfs -o ") + options + ": " + g_strerror(errno);
    }
    mounted_ = true;
    return "";
  }
  const std::string &Dir() const { return dir_; }

private:
  std::string dir_;
  bool mounted_ = false;
};

// regular files anywhere below dir
size_t FilesBelow(const std::string &dir) {
  size_t n = 0;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) {
    return 0;
  }
  while (const char *name = g_dir_read_name(d)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      n += S_ISDIR(st.st_mode) ? FilesBelow(path) : 1;
    }
  }
  g_dir_close(d);
  return n;
}

// ---- the fixture ---------------------------------------------------------------

class FaultTest : public ::testing::Test {
public:
  void SetUp() override {
    h.AddRealPlugin();
    key_ = h.Top() + "/signing.key";
    cert_ = h.Top() + "/signing.crt";
    ASSERT_TRUE(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "2", "-subj", "/CN=fault test signer", "-keyout", key_, "-out",
                            cert_}));
  }

  std::string StorePath(const std::string &path) const { return h.StoreDir() + path; }

  // brenstore's own store, as a host administrator makes it
  void Publish(const std::string &installer = PT_INSTALLER_PATH) {
    std::string out;
    ASSERT_TRUE(RunCommand({PT_BRENSTORE_PATH, "publish", "--store", h.StoreDir(), "--installer",
                            installer, "--version", "12.4.7", "--key", key_, "--cert", cert_},
                           &out))
        << out;
  }

  // the sample installer with extra bytes after its image: still a program
  // of the same version (its note is in the image), just larger
  std::string Padded(size_t extra) {
    std::string path = h.Top() + "/padded/brentools-installer";
    WriteFile(path, ReadFile(PT_INSTALLER_PATH) + std::string(extra, 'B'));
    return path;
  }

  // policy manual, the store at url ("": brenhost's own), our signer as the
  // one trust anchor, and more [brentools] settings
  void Configure(std::string url, const std::string &brentools = "") {
    if (url.empty()) {
      url = h.StoreUrl();
    }
    ASSERT_FALSE(url.empty());
    h.WriteConfig("[pantrelupgrade]\npolicy=manual\n\n[brentools]\npantrel-url=" + url +
                  "\ntrust-anchors=" + cert_ + "\n" + brentools);
  }

  void StartHost(std::vector<std::string> hostArgs = {}) {
    HostSettings host;
    host.extraArgs = {"--pantrel", "on"};
    host.extraArgs.insert(host.extraArgs.end(), hostArgs.begin(), hostArgs.end());
    ASSERT_TRUE(h.StartHost(host));
    ASSERT_TRUE(WaitUntil([&] { return !h.StoreUrl().empty(); }));
  }

  // the service up and connected; the first-check timer at its far end
  void StartService(ServiceSettings service = {}) {
    service.firstCheckMs = 60000;
    ASSERT_TRUE(h.StartService(service));
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn)));
  }

  void StartBoth(std::vector<std::string> hostArgs = {}, const std::string &url = "",
                 const std::string &brentools = "", ServiceSettings service = {}) {
    ASSERT_NO_FATAL_FAILURE(StartHost(hostArgs));
    ASSERT_NO_FATAL_FAILURE(Configure(url, brentools));
    ASSERT_NO_FATAL_FAILURE(StartService(service));
  }

  void HostStart() {
    std::optional<Record> reply = h.ToGuest("start", kStart);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
  }

  bool WaitForRunEnd(size_t runs = 1, std::chrono::milliseconds timeout = kTimeout) {
    return WaitUntil([&] { return RunEndCount(h.ServiceLog()) >= runs; }, timeout);
  }
  // the run has asked for the installer, and its transfer is under way
  bool WaitForInstallerTransfer() {
    if (!h.WaitForLog(std::string(kInstallerFetch) + kResource + "12.4.7/brentools-installer->")) {
      return false;
    }
    std::this_thread::sleep_for(300ms);
    return true;
  }

  std::vector<int> InstallStates() const {
    return Values(h.Transcript(), "hyx.tools.set_install_state");
  }
  std::vector<int> VersionStatuses() const {
    return Values(h.Transcript(), "hyx.tools.set_version_status");
  }
  size_t EndNotices() const { return h.Count(SystemHarness::FromGuest("toolinstall.end 0")); }

  // a run that failed: the states, the failure status, the end notice
  void ExpectFailedRun(const std::vector<int> &states) {
    EXPECT_EQ(InstallStates(), states);
    std::vector<int> statuses = VersionStatuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), 9);
    EXPECT_EQ(EndNotices(), 1u);
    EXPECT_EQ(h.CountLog(kTaskExit), 1u);
    EXPECT_TRUE(TempLeft().empty());
    EXPECT_TRUE(InstallerRecords().empty());
  }

  // destroyed in reverse: the processes stop first, then the store and the
  // file system they used go
  std::optional<SmallTmpfs> tmpfs_;
  std::unique_ptr<ScriptedStore> store_;
  SystemHarness h;
  std::string key_, cert_;
};

// ---- the host goes away, and comes back -------------------------------------

TEST_F(FaultTest, HostGoneDuringTheDownloadEndsTheRunAndTheNextRunSucceeds) {
  ASSERT_NO_FATAL_FAILURE(Publish());
  // the installer comes at 4 KiB a second: seconds in which to pull the plug
  ASSERT_NO_FATAL_FAILURE(StartBoth({"--store-rate", "4096"}));
  std::string url = h.StoreUrl();
  std::string port = url.substr(url.rfind(':') + 1);
  port.erase(port.find('/'));
  ASSERT_NO_FATAL_FAILURE(HostStart());
  ASSERT_TRUE(WaitForInstallerTransfer());
  h.Host().Kill();

  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2}));
  // its common ending, each message refused by the missing channel
  EXPECT_EQ(h.CountLog(kTaskExit), 1u);
  EXPECT_EQ(h.CountLog("PTUpgradePantrelCheckTask: Failed: Fetching: brentools-installer\n"), 1u);
  EXPECT_EQ(h.CountLog("PTUpgradeSetVersionStatus: Failed: sending the version status 9\n"), 1u);
  EXPECT_EQ(h.CountLog("PTUpgradeSetInstallState: Failed: sending the install state 4\n"), 1u);
  EXPECT_EQ(h.CountLog("PTUpgradeSetInstallState: Failed: sending the install state 0\n"), 1u);
  EXPECT_TRUE(TempLeft().empty());
  EXPECT_TRUE(InstallerRecords().empty());
  EXPECT_EQ(h.CountLog("host link: lost the host; reconnecting\n"), 1u);

  // the host again, on the same socket, with the same store at the same address
  ASSERT_NO_FATAL_FAILURE(StartHost({"--store-port", port}));
  ASSERT_EQ(h.StoreUrl(), url);
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn)));
  EXPECT_EQ(h.CountLog("host link: connected to "), 2u);
  ASSERT_NO_FATAL_FAILURE(HostStart());
  ASSERT_TRUE(WaitForRunEnd(2));
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(EndNotices(), 0u);
  ASSERT_TRUE(WaitUntil([] { return InstallerRecords().size() == 1; }));
}

// ---- the service is stopped during a transfer -------------------------------

struct StopDuring {
  const char *name;
  bool hostStarted; // else the first-check timer's run, which has no cancel
  const char *storeRate;
  std::vector<int> installStates;   // what the host heard of the run
  std::vector<int> versionStatuses; // likewise: none from the stopped fetch
  size_t endNotices;
  const std::string *slowPath;      // the store path the stop met
  size_t transfers;                 // the run's transfers, the stopped one included
};

void PrintTo(const StopDuring &s, std::ostream *os) { *os << s.name; }

class StopDuringTest : public FaultTest, public ::testing::WithParamInterface<StopDuring> {};

TEST_P(StopDuringTest, ServiceEndsSoonAndLeavesNothingBehind) {
  const StopDuring &s = GetParam();
  ASSERT_NO_FATAL_FAILURE(Publish());
  ServiceSettings service;
  ASSERT_NO_FATAL_FAILURE(StartHost({"--store-rate", s.storeRate}));
  ASSERT_NO_FATAL_FAILURE(Configure(""));
  if (s.hostStarted) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(HostStart());
    ASSERT_TRUE(WaitForInstallerTransfer());
  } else {
    service.firstCheckMs = 100;
    ASSERT_TRUE(h.StartService(service));
    ASSERT_TRUE(h.WaitForLog(std::string(kInstallerFetch) + kResource + "metadata.json->"));
    std::this_thread::sleep_for(300ms);
  }

  auto t0 = Clock::now();
  ASSERT_TRUE(h.Service().Signal(SIGTERM));
  std::optional<int> status = h.Service().Wait(kTimeout);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(status) << "brensvc still runs " << Millis(took) << " ms after SIGTERM";
  EXPECT_EQ(*status, 0);
  printf("%s: brensvc ended %ld ms after SIGTERM\n", s.name, Millis(took));
  // the whole transfer would take about nine seconds more; the bound leaves
  // room for a loaded machine
  EXPECT_LT(took, 6s);
  // the run ended through its common ending, the host told while it listened
  EXPECT_GE(h.CountLog("PTClient_GetContent: Service stopping: abandoned with bytes: "), 1u);
  EXPECT_EQ(h.CountLog(kTaskExit), 1u);
  EXPECT_EQ(h.CountLog(kRunEnd), 1u);
  EXPECT_EQ(InstallStates(), s.installStates);
  EXPECT_EQ(h.CountLog("Trust verification"), 0u);
  EXPECT_TRUE(InstallerRecords().empty());
  // ended as a cancel ends: one attempt, no status of its own, the end
  // notice in the host's transcript; the event is reset only by the stop's
  // switch-off that follows the run, as with no run in flight
  auto slowGet = [&](const Record &r) {
    auto path = r.fields.find("path");
    return r.dir == "store" && path != r.fields.end() && path->second.string == *s.slowPath;
  };
  ASSERT_TRUE(h.WaitForRecords(slowGet));
  EXPECT_EQ(h.Count(slowGet), 1u) << "the stopped transfer was tried again";
  // a second attempt would be abandoned before its request went out: the
  // service's log counts it
  EXPECT_EQ(h.CountLog("Entering PTClient_GetContent.\n"), s.transfers);
  EXPECT_EQ(h.CountLog("PTUpgradePantrelGetFile: Canceled: Fetching: " + *s.slowPath + ".\n"),
            1u);
  EXPECT_EQ(h.CountLog("PTUpgradePantrelGetFile: Failed: Fetching: "), 0u);
  EXPECT_EQ(VersionStatuses(), s.versionStatuses);
  EXPECT_EQ(EndNotices(), s.endNotices);
  const std::string log = h.ServiceLog();
  size_t switchOff = log.find("Entering PTUpgradeDeactivateCommon.\n");
  ASSERT_NE(switchOff, std::string::npos);
  EXPECT_GT(switchOff, log.find(kTaskExit)) << "the switch-off came before the run ended";
  EXPECT_EQ(log.substr(0, switchOff).find("PTNotify_Set: Global\\BrenToolsNewVersion set state 0 "),
            std::string::npos)
      << "the run reset the new-version event";

  ASSERT_NO_FATAL_FAILURE(StartService(service));
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn), 2));
  EXPECT_TRUE(TempLeft().empty());
  EXPECT_EQ(DelayedList(), "");
  EXPECT_TRUE(InstallerRecords().empty());
}

INSTANTIATE_TEST_SUITE_P(Fault, StopDuringTest,
                         ::testing::Values(
                             // the installer at 4 KiB a second
                             StopDuring{"HostStartedDownload", true, "4096", {1, 2, 4, 0}, {2},
                                        1, &kInstallerPath, 3},
                             // the first document at 30 bytes a second
                             StopDuring{"TimerCheck", false, "30", {}, {}, 0, &kCollectionPath,
                                        1}),
                         [](const ::testing::TestParamInfo<StopDuring> &info) {
                           return std::string(info.param.name);
                         });

// ---- the disk fills ---------------------------------------------------------

TEST_F(FaultTest, FullDiskFailsTheTransferAndLeavesTheFileSystemEmpty) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs for the temporary folder";
  }
  tmpfs_.emplace();
  std::string why = tmpfs_->Mount("size=64k");
  if (!why.empty()) {
    GTEST_SKIP() << "no small tmpfs for the temporary folder: " << why;
  }
  // the documents fit, the installer does not
  ASSERT_NO_FATAL_FAILURE(Publish(Padded(256 * 1024)));
  ServiceSettings service;
  service.env["BRENTOOLS_TMP_ROOT"] = tmpfs_->Dir();
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "", "", service));
  ASSERT_NO_FATAL_FAILURE(HostStart());
  ASSERT_TRUE(WaitForRunEnd());

  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 4, 0}));
  ASSERT_FALSE(VersionStatuses().empty());
  EXPECT_EQ(VersionStatuses().back(), 9);
  EXPECT_EQ(EndNotices(), 1u);
  // both attempts meet the full disk, and say so
  EXPECT_EQ(h.CountLog("No space left on device"), 2u) << h.ServiceLog();
  EXPECT_EQ(h.CountLog(kInstallerPath.substr(1) + ", Error: 8\n"), 2u);
  EXPECT_EQ(h.CountLog("PTUpgradePantrelCheckTask: Failed: Fetching: brentools-installer\n"), 1u);
  EXPECT_TRUE(TempLeft(tmpfs_->Dir()).empty());
  EXPECT_EQ(FilesBelow(tmpfs_->Dir()), 0u);
  EXPECT_TRUE(InstallerRecords().empty());
}

// ---- the store changes while a run reads it -----------------------------------

struct StoreChange {
  const char *name;
  const std::string *when; // the request before which the store changes
  // what the publisher has done by then, given the signed installer
  std::function<void(FaultTest &, const std::string &installer)> change;
  const char *logLine; // why the run refused
};

void PrintTo(const StoreChange &c, std::ostream *os) { *os << c.name; }

class StoreChangeTest : public FaultTest, public ::testing::WithParamInterface<StoreChange> {};

// the signed installer with one byte of its code changed
std::string Tampered(const std::string &installer) {
  std::string changed = installer;
  changed[2000] ^= 0x55;
  return changed;
}

// the leaf document with another digest in it
bool RepublishDigest(FaultTest &t, const std::string &digest) {
  std::string doc = ReadFile(t.StorePath(kLeafPath));
  size_t at = doc.find("\"sha-256\"");
  if (at == std::string::npos) {
    return false;
  }
  at = doc.find('"', doc.find(':', at)) + 1;
  doc.replace(at, 64, digest);
  return WriteStoreFile(t.StorePath(kLeafPath), doc);
}

std::vector<StoreChange> StoreChanges() {
  return {
      // a new installer announced before its file is in place
      {"LeafReplacedBetweenTheTwoDocuments", &kCollectionPath,
       [](FaultTest &t, const std::string &installer) {
         if (!RepublishDigest(t, Sha256OfBytes(Tampered(installer)))) {
           t.store_->MarkHookFailed();
         }
       },
       "PTUpgradePantrelGetFile: Failed: Compute SHA-256: brentools-installer value: "},
      {"InstallerReplacedAfterItsDigestWasRead", &kLeafPath,
       [](FaultTest &t, const std::string &installer) {
         if (!WriteStoreFile(t.StorePath(kInstallerPath), Tampered(installer))) {
           t.store_->MarkHookFailed();
         }
       },
       "PTUpgradePantrelGetFile: Failed: Compute SHA-256: brentools-installer value: "},
      // both agree, but the file is not what was signed
      {"LeafAndInstallerReplacedTogether", &kCollectionPath,
       [](FaultTest &t, const std::string &installer) {
         if (!WriteStoreFile(t.StorePath(kInstallerPath), Tampered(installer)) ||
             !RepublishDigest(t, Sha256OfBytes(Tampered(installer)))) {
           t.store_->MarkHookFailed();
         }
       },
       "PTUpgradePantrelCheckTask: Trust verification failed for '"},
  };
}

TEST_P(StoreChangeTest, RunRefusesAndLaunchesNothing) {
  const StoreChange &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Publish());
  std::string installer = ReadFile(StorePath(kInstallerPath));
  ASSERT_FALSE(installer.empty());
  store_ = std::make_unique<ScriptedStore>(h.StoreDir());
  std::atomic<int> changes{0}; // counted on the store's thread
  store_->SetHook(*c.when, [&](const std::string &) {
    changes++;
    c.change(*this, installer);
  });
  ASSERT_TRUE(store_->Start());
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, store_->Url()));
  ASSERT_NO_FATAL_FAILURE(HostStart());
  ASSERT_TRUE(WaitForRunEnd());

  EXPECT_EQ(changes.load(), 1);
  EXPECT_FALSE(store_->HookFailed());
  EXPECT_EQ(store_->Requests(),
            (std::vector<std::string>{kCollectionPath, kLeafPath, kInstallerPath}));
  ExpectFailedRun({1, 2, 4, 0});
  EXPECT_EQ(h.CountLog(c.logLine), 1u) << c.logLine;
  EXPECT_EQ(h.CountLog("Trust verification successful"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fault, StoreChangeTest, ::testing::ValuesIn(StoreChanges()),
                         [](const ::testing::TestParamInfo<StoreChange> &info) {
                           return std::string(info.param.name);
                         });

// ---- stores that never answer, crawl or never stop --------------------------------

struct SlowStore {
  const char *name;
  ScriptedStore::Fault fault;
  bool onInstaller; // else the whole store has it
  const char *cause; // the transfer's log line with the short settings
};

void PrintTo(const SlowStore &s, std::ostream *os) { *os << s.name; }

class SlowStoreTest : public FaultTest, public ::testing::WithParamInterface<SlowStore> {
public:
  void StartWithStore(const std::string &brentools) {
    const SlowStore &s = GetParam();
    ASSERT_NO_FATAL_FAILURE(Publish());
    store_ = std::make_unique<ScriptedStore>(h.StoreDir());
    if (s.onInstaller) {
      store_->SetFault(kInstallerPath, s.fault);
    }
    ASSERT_TRUE(store_->Start(s.onInstaller ? ScriptedStore::Fault::None : s.fault));
    ASSERT_NO_FATAL_FAILURE(StartBoth({}, store_->Url(), brentools));
  }
  // the fault is being met
  bool WaitForFault() {
    bool met = GetParam().onInstaller
                   ? WaitUntil([&] { return store_->Asked(kInstallerPath); })
                   : h.WaitForLog(std::string(kInstallerFetch) + kResource + "metadata.json->");
    std::this_thread::sleep_for(300ms);
    return met;
  }
  std::vector<int> States() const {
    return GetParam().onInstaller ? std::vector<int>{1, 2, 4, 0} : std::vector<int>{1, 4, 0};
  }
};

const char kShortSettings[] = "connect-timeout=1\nlow-speed-limit=100\nlow-speed-time=1\n"
                              "transfer-max-bytes=65536\n";

std::vector<SlowStore> SlowStores() {
  return {
      {"NeverConnects", ScriptedStore::Fault::NeverConnects, false,
       "no connection within connect-timeout=1 s"},
      {"NeverAnswers", ScriptedStore::Fault::NeverAnswers, true,
       "stalled: below low-speed-limit=100 bytes/s for low-speed-time=1 s, after 0 (no length "
       "announced) bytes"},
      {"OneByteASecond", ScriptedStore::Fault::OneByteASecond, true,
       "stalled: below low-speed-limit=100 bytes/s for low-speed-time=1 s, after 0 (no length "
       "announced) bytes"},
      {"EndlessBody", ScriptedStore::Fault::EndlessBody, true,
       "received more than transfer-max-bytes=65536 bytes (no length announced)"},
  };
}

TEST_P(SlowStoreTest, RunEndsWithinTheConfiguredLimits) {
  ASSERT_NO_FATAL_FAILURE(StartWithStore(kShortSettings));
  auto t0 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(HostStart());
  ASSERT_TRUE(WaitForRunEnd());
  auto took = Clock::now() - t0;
  printf("%s: the run ended %ld ms after the start\n", GetParam().name, Millis(took));

  ExpectFailedRun(States());
  // each of the two attempts ends on its limit
  EXPECT_EQ(h.CountLog(GetParam().cause), 2u) << GetParam().cause;
  // two attempts of about a second each; the defaults would take minutes
  EXPECT_LT(took, 20s);
}

TEST_P(SlowStoreTest, CancelEndsTheRunAtOnce) {
  // the defaults: no limit would end this run for a minute
  ASSERT_NO_FATAL_FAILURE(StartWithStore(""));
  ASSERT_NO_FATAL_FAILURE(HostStart());
  ASSERT_TRUE(WaitForFault());
  auto t0 = Clock::now();
  std::optional<Record> cancel = h.ToGuest("cancel", "pantrelUpgrade.cancel");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->ok);
  ASSERT_TRUE(WaitForRunEnd(1, 30s));
  auto took = Clock::now() - t0;
  printf("%s: the run ended %ld ms after the cancel\n", GetParam().name, Millis(took));

  EXPECT_EQ(InstallStates(), States());
  // a cancelled run reports no status of its own at the end
  EXPECT_EQ(VersionStatuses(),
            GetParam().onInstaller ? std::vector<int>{2} : std::vector<int>{});
  EXPECT_EQ(EndNotices(), 1u);
  EXPECT_EQ(h.CountLog("WARNING pantrelUpgrade: PTUpgradeGetFileIsCancelCb: Canceled with bytes: "),
            1u);
  EXPECT_TRUE(TempLeft().empty());
  EXPECT_TRUE(InstallerRecords().empty());
  // without the cancel the run would go on for a minute
  EXPECT_LT(took, 10s);
}

INSTANTIATE_TEST_SUITE_P(Fault, SlowStoreTest, ::testing::ValuesIn(SlowStores()),
                         [](const ::testing::TestParamInfo<SlowStore> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace systest

// The fixture of the upgrade's system tests: brenhost playing the host,
// brensvc with the real plug-in, a store that brenstore published with a
// signing key of the test's own, and the readers of what a run leaves where
// a person would see it (the transcript, the service's log, the new-version
// event, the temporary folder, the installer's record).  A test program that
// includes it defines PT_BRENSTORE_PATH and PT_INSTALLER_PATH.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include <wincompat/events.h>

#include "systemHarness.h"

namespace systest {

inline const std::string kResource = "brennic/apps/brentools/windows32/";
inline const std::string kCapOn = std::string("tools.capability.features 34=1") + '\0';
// A run's summary line: it comes last, once the run has given the check
// state back and its record is in the history, so a start sent after it is
// never skipped for that run.
inline constexpr char kRunEnd[] = "MESSAGE pantrelUpgrade: PTUpgradePantrelCheckTask: run ended: ";
inline constexpr char kStart[] = "pantrelUpgrade.start";

// the runs that ended in a service log: its whole summary lines
inline size_t RunEndCount(const std::string &log) {
  size_t n = 0;
  for (size_t at = log.find(kRunEnd); at != std::string::npos; at = log.find(kRunEnd, at + 1)) {
    if (log.find('\n', at) == std::string::npos) {
      break; // still being written
    }
    n++;
  }
  return n;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void WriteFile(const std::string &path, const std::string &contents) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  ASSERT_EQ(g_mkdir_with_parents(dir, 0755), 0);
  ASSERT_TRUE(g_file_set_contents(path.c_str(), contents.data(),
                                  static_cast<gssize>(contents.size()), nullptr));
}

// runs argv, true when it exited 0; its output goes to *output when given
inline bool RunCommand(const std::vector<std::string> &argv, std::string *output = nullptr) {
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
    ADD_FAILURE() << argv[0] << ": " << error->message;
    return false;
  }
  if (output != nullptr) {
    *output = std::string(out) + err;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

inline std::string Sha256Hex(const std::string &path) {
  std::string out;
  EXPECT_TRUE(RunCommand({"sha256sum", path}, &out));
  return out.substr(0, 64);
}

// the integers sent with messages "COMMAND N", in order
inline std::vector<int> Values(const std::vector<Record> &records, const std::string &command) {
  std::vector<int> values;
  for (const Record &r : records) {
    if (r.dir == "from-guest" && r.text.rfind(command + " ", 0) == 0) {
      values.push_back(atoi(r.text.c_str() + command.size() + 1));
    }
  }
  return values;
}

inline bool NewVersionEventSet() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\BrenToolsNewVersion");
  if (event == nullptr) {
    ADD_FAILURE() << "the new-version event cannot be opened: " << GetLastError();
    return false;
  }
  bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

// what the runs left in the temporary folders below base (the service's
// own private folders, each one level down)
inline std::vector<std::string> TempLeft(const std::string &base) {
  std::vector<std::string> left;
  GDir *top = g_dir_open(base.c_str(), 0, nullptr);
  if (top == nullptr) {
    return left;
  }
  while (const char *name = g_dir_read_name(top)) {
    std::string dir = base + "/" + name;
    GDir *inner = g_dir_open(dir.c_str(), 0, nullptr);
    while (inner != nullptr && g_dir_read_name(inner) != nullptr) {
      left.push_back(dir);
    }
    if (inner != nullptr) {
      g_dir_close(inner);
    }
  }
  g_dir_close(top);
  return left;
}

inline std::vector<std::string> TempLeft() { return TempLeft(getenv("BRENTOOLS_TMP_ROOT")); }

inline std::string DelayedList() {
  return ReadFile(std::string(getenv("BRENTOOLS_STATE_ROOT")) + "/delayed-unlink.list");
}

inline std::vector<std::string> InstallerRecords() {
  std::vector<std::string> lines;
  std::istringstream in(
      ReadFile(std::string(getenv("BRENTOOLS_STATE_ROOT")) + "/installer/installs.log"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// what the process has handed to write(2) and its kin so far (its "wchar"
// in /proc), log lines and channel messages included; nullopt where the
// kernel keeps no such count
inline std::optional<uint64_t> BytesWrittenBy(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("wchar: ", 0) == 0) {
      return g_ascii_strtoull(line.c_str() + strlen("wchar: "), nullptr, 10);
    }
  }
  return std::nullopt;
}

// public throughout: tables of cases make stores through it
class UpgradeTest : public ::testing::Test {
public:
  void SetUp() override {
    h.AddRealPlugin();
    key_ = h.Top() + "/signing.key";
    cert_ = h.Top() + "/signing.crt";
    ASSERT_TRUE(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                     "-subj", "/CN=upgrade test signer", "-keyout", key_, "-out", cert_}));
    ASSERT_EQ(g_mkdir_with_parents(h.StoreDir().c_str(), 0755), 0);
  }

  std::string StorePath(const std::string &rel) const { return h.StoreDir() + "/" + rel; }

  // brenstore's own store, as a host administrator makes it
  void Publish(const std::string &installer = PT_INSTALLER_PATH,
               const std::string &version = "12.4.7") {
    std::string out;
    ASSERT_TRUE(RunCommand({PT_BRENSTORE_PATH, "publish", "--store", h.StoreDir(), "--installer",
                     installer, "--version", version, "--key", key_, "--cert", cert_},
                    &out))
        << out;
  }

  // the documents by hand, for what brenstore would never write
  void WriteCollection(const std::string &members) {
    WriteFile(StorePath(kResource + "metadata.json"),
              "{\"type\": \"collection\"" + members + "}");
  }
  void WriteLeaf(const std::string &folder, const std::string &installer) {
    WriteFile(StorePath(kResource + folder + "metadata.json"),
              "{\"type\": \"leaf\", \"installer\": {" + installer + "}}");
  }
  std::string PublishedInstaller() const {
    return StorePath(kResource + "12.4.7/" + "brentools-installer");
  }

  // policy, the store's address (storeUrl_, or the running host's), our
  // signer as the one trust anchor, and whatever other groups a test needs
  void Configure(const std::string &policy, const std::string &groups) {
    std::string url = storeUrl_.empty() ? h.StoreUrl() : storeUrl_;
    ASSERT_FALSE(url.empty());
    h.WriteConfig("[pantrelupgrade]\npolicy=" + policy + "\n\n[brentools]\npantrel-url=" + url +
                  "\ntrust-anchors=" + cert_ + "\n" + brentoolsExtra_ + "\n" + groups);
  }

  // the host with its Pantrel on, then the service; the first-check timer
  // is pushed to its far end so that it stays out of the way
  void StartBoth(std::vector<std::string> hostArgs = {}, const std::string &policy = "manual",
                 const std::string &groups = "", ServiceSettings service = {}) {
    HostSettings host;
    host.extraArgs = {"--pantrel", "on"};
    host.extraArgs.insert(host.extraArgs.end(), hostArgs.begin(), hostArgs.end());
    ASSERT_TRUE(h.StartHost(host));
    ASSERT_TRUE(WaitUntil([&] { return !h.StoreUrl().empty(); }));
    Configure(policy, groups);
    if (service.firstCheckMs == 0) {
      service.firstCheckMs = 60000;
    }
    ASSERT_TRUE(h.StartService(service));
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn)));
  }

  // a host "start"; the reply as the host got it
  std::optional<Record> HostStart(const std::string &args = "") {
    return h.ToGuest(args.empty() ? "start" : "start " + args,
                     args.empty() ? kStart : std::string(kStart) + " " + args);
  }

  bool WaitForRunEnd(size_t runs = 1) {
    return WaitUntil([&] { return RunEndCount(h.ServiceLog()) >= runs; });
  }

  std::vector<int> InstallStates() const {
    return Values(h.Transcript(), "hyx.tools.set_install_state");
  }
  std::vector<int> VersionStatuses() const {
    return Values(h.Transcript(), "hyx.tools.set_version_status");
  }
  size_t EndNotices() const { return h.Count(SystemHarness::FromGuest("toolinstall.end 0")); }

  SystemHarness h;
  std::string key_, cert_;
  // a store served by something other than the host; empty: the host's
  std::string storeUrl_;
  // more [brentools] lines, each ending in a newline
  std::string brentoolsExtra_;
};

} // namespace systest

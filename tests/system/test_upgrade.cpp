// The upgrade end to end: brenhost serving a store that brenstore published
// with a signing key of the test's own, brensvc with the real plug-in, and
// the sample installer.  Each way a run can end is read where a person would
// see it: the host's transcript, the service's log, the new-version event as
// another process sees it, the temporary folder and the installer's record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include <wincompat/events.h>

#include "systemHarness.h"

namespace systest {
namespace {

const std::string kResource = "brennic/apps/brentools/windows32/";
const std::string kCapOn = std::string("tools.capability.features 34=1") + '\0';
const char kRunEnd[] = "DEBUG pantrelUpgrade: Entering PTUpgradeExitCheckStateInProgress.\n";
const char kStart[] = "pantrelUpgrade.start";

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const std::string &path, const std::string &contents) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  ASSERT_EQ(g_mkdir_with_parents(dir, 0755), 0);
  ASSERT_TRUE(g_file_set_contents(path.c_str(), contents.data(),
                                  static_cast<gssize>(contents.size()), nullptr));
}

// runs argv, true when it exited 0; its output goes to *output when given
bool RunCommand(const std::vector<std::string> &argv, std::string *output = nullptr) {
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

std::string Sha256Hex(const std::string &path) {
  std::string out;
  EXPECT_TRUE(RunCommand({"sha256sum", path}, &out));
  return out.substr(0, 64);
}

// the integers sent with messages "COMMAND N", in order
std::vector<int> Values(const std::vector<Record> &records, const std::string &command) {
  std::vector<int> values;
  for (const Record &r : records) {
    if (r.dir == "from-guest" && r.text.rfind(command + " ", 0) == 0) {
      values.push_back(atoi(r.text.c_str() + command.size() + 1));
    }
  }
  return values;
}

bool NewVersionEventSet() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\BrenToolsNewVersion");
  if (event == nullptr) {
    ADD_FAILURE() << "the new-version event cannot be opened: " << GetLastError();
    return false;
  }
  bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

// what the runs left in the temporary folders (below the service's own)
std::vector<std::string> TempLeft() {
  std::vector<std::string> left;
  const char *base = getenv("BRENTOOLS_TMP_ROOT");
  GDir *top = g_dir_open(base, 0, nullptr);
  if (top == nullptr) {
    return left;
  }
  while (const char *name = g_dir_read_name(top)) {
    std::string dir = std::string(base) + "/" + name;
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

std::string DelayedList() {
  return ReadFile(std::string(getenv("BRENTOOLS_STATE_ROOT")) + "/delayed-unlink.list");
}

std::vector<std::string> InstallerRecords() {
  std::vector<std::string> lines;
  std::istringstream in(
      ReadFile(std::string(getenv("BRENTOOLS_STATE_ROOT")) + "/installer/installs.log"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// public throughout: the tables below make stores through it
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

  // policy, the store's address from the running host, our signer as the
  // one trust anchor, and whatever other groups a test needs
  void Configure(const std::string &policy, const std::string &groups) {
    std::string url = h.StoreUrl();
    ASSERT_FALSE(url.empty());
    h.WriteConfig("[pantrelupgrade]\npolicy=" + policy + "\n\n[brentools]\npantrel-url=" + url +
                  "\ntrust-anchors=" + cert_ + "\n\n" + groups);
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

  bool WaitForRunEnd(size_t runs = 1) { return h.WaitForLog(kRunEnd, runs); }

  std::vector<int> InstallStates() const {
    return Values(h.Transcript(), "hyx.tools.set_install_state");
  }
  std::vector<int> VersionStatuses() const {
    return Values(h.Transcript(), "hyx.tools.set_version_status");
  }
  size_t EndNotices() const { return h.Count(SystemHarness::FromGuest("toolinstall.end 0")); }

  SystemHarness h;
  std::string key_, cert_;
};

// ---- every way a host-started run ends --------------------------------------

struct ExitPath {
  const char *name;
  std::function<void(UpgradeTest &)> store; // makes the store
  std::vector<int> installStates;
  int lastStatus;
  bool eventSet;
  bool launched;
  const char *logLine; // a line of the run that says why
};

void PrintTo(const ExitPath &path, std::ostream *os) { *os << path.name; }

class ExitPathTest : public UpgradeTest, public ::testing::WithParamInterface<ExitPath> {};

const std::string kSha0(64, '0');

std::vector<ExitPath> ExitPaths() {
  auto leaf = [](UpgradeTest &t, const std::string &installer) {
    t.WriteCollection(", \"brentools\": \"12.4.7/\"");
    t.WriteLeaf("12.4.7/", installer);
  };
  return {
      {"NoCollectionDocument", [](UpgradeTest &) {}, {1, 4, 0}, 9, false, false,
       "WARNING pantrelUpgrade: PTUpgradePantrelGetFile: Failed: Fetching: /" },
      {"CollectionOfTheWrongType",
       [](UpgradeTest &t) {
         WriteFile(t.StorePath(kResource + "metadata.json"),
                   "{\"type\": \"leaf\", \"brentools\": \"12.4.7/\"}");
       },
       {1, 4, 0}, 9, false, false,
       "PTUpgradeCreateJsonResCtx: Failed: resource type : { type : collection }."},
      {"VersionKeyMissing", [](UpgradeTest &t) { t.WriteCollection(", \"other\": \"12.4.7/\""); },
       {1, 4, 0}, 9, false, false, nullptr},
      {"VersionFolderClimbsOut",
       [](UpgradeTest &t) { t.WriteCollection(", \"brentools\": \"12.4.7/../../../x/\""); },
       {1, 4, 0}, 9, false, false, "would leave the temporary folder"},
      {"VersionFolderAbsolute",
       [](UpgradeTest &t) { t.WriteCollection(", \"brentools\": \"/etc/\""); }, {1, 4, 0}, 9,
       false, false, "would leave the temporary folder"},
      {"VersionFolderWithColon",
       [](UpgradeTest &t) { t.WriteCollection(", \"brentools\": \"c:/x/\""); }, {1, 4, 0}, 9,
       false, false, "would leave the temporary folder"},
      {"OutputFolderNotCreated",
       // one character without its "/": the local folder is the root itself
       [](UpgradeTest &t) { t.WriteCollection(", \"brentools\": \"x\""); }, {1, 4, 0}, 9, false,
       false, "PTUpgradePantrelCheckTask: Failed to create folder "},
      {"NoLeafDocument", [](UpgradeTest &t) { t.WriteCollection(", \"brentools\": \"12.4.7/\""); },
       {1, 4, 0}, 9, false, false, nullptr},
      {"InstallerDigestMissing",
       [leaf](UpgradeTest &t) {
         leaf(t, "\"version\": \"12.4.7\", \"file\": \"brentools-installer\"");
       },
       {1, 4, 0}, 9, false, false,
       "WARNING pantrelUpgrade: PTUpgradePantrelCheckTask: Failed:  installer value: version.\n"},
      {"InstallerFileClimbsOut",
       [leaf](UpgradeTest &t) {
         leaf(t, "\"version\": \"12.4.7\", \"file\": \"../../escape\", \"sha-256\": \"" + kSha0 +
                     "\"");
       },
       {1, 4, 0}, 9, false, false, "would leave the temporary folder"},
      {"VersionComponentTooLarge",
       [leaf](UpgradeTest &t) {
         leaf(t, "\"version\": \"12.32.0\", \"file\": \"x\", \"sha-256\": \"" + kSha0 + "\"");
       },
       {1, 4, 0}, 9, false, false,
       "WARNING pantrelUpgrade: PTUpgradePantrelCheckTask: Failed:  installer value: version.\n"},
      {"StoreOlder",
       [leaf](UpgradeTest &t) {
         leaf(t, "\"version\": \"12.4.5\", \"file\": \"x\", \"sha-256\": \"" + kSha0 + "\"");
       },
       {1, 4, 0}, 4, false, false,
       "DEBUG pantrelUpgrade: PTUpgradePantrelCheckTask: Compare same or newer version Pantrel: "
       "12421 installed: 12422\n"},
      {"InstallerMissing",
       [](UpgradeTest &t) {
         t.Publish();
         ASSERT_EQ(unlink(t.PublishedInstaller().c_str()), 0);
       },
       {1, 2, 4, 0}, 9, false, false,
       "WARNING pantrelUpgrade: PTUpgradePantrelCheckTask: Failed: Fetching: brentools-installer\n"},
      {"InstallerVersionDisagrees",
       [](UpgradeTest &t) {
         t.Publish();
         std::string doc = ReadFile(t.StorePath(kResource + "12.4.7/metadata.json"));
         doc.replace(doc.find("12.4.7"), 6, "12.4.8");
         WriteFile(t.StorePath(kResource + "12.4.7/metadata.json"), doc);
       },
       {1, 2, 4, 0}, 9, false, false, "Failed: file version check: expect 12424 has 12423."},
      {"InstallerChangedAfterSigning",
       [](UpgradeTest &t) {
         t.Publish();
         std::string installer = ReadFile(t.PublishedInstaller());
         installer[2000] ^= 0x55;
         WriteFile(t.PublishedInstaller(), installer);
         // its digest published anew, so only the signature can tell
         std::string doc = ReadFile(t.StorePath(kResource + "12.4.7/metadata.json"));
         size_t at = doc.find("\"sha-256\"");
         at = doc.find('"', doc.find(':', at)) + 1;
         doc.replace(at, 64, Sha256Hex(t.PublishedInstaller()));
         WriteFile(t.StorePath(kResource + "12.4.7/metadata.json"), doc);
       },
       {1, 2, 4, 0}, 9, false, false, "PTUpgradePantrelCheckTask: Trust verification failed for '"},
      {"InstallerCannotRunHere",
       [](UpgradeTest &t) {
         // the sample installer built for another machine: signed and of the
         // right version, but not a program this kernel runs
         std::string elf = ReadFile(PT_INSTALLER_PATH);
         elf[18] = static_cast<char>(0xB7); // e_machine: AArch64
         elf[19] = 0;
         std::string foreign = t.h.Top() + "/brentools-installer";
         WriteFile(foreign, elf);
         t.Publish(foreign);
       },
       {1, 2, 3, 4, 0}, 9, false, false,
       "WARNING pantrelUpgrade: PTUpgradePantrelCheckTask: Failed: executing: "},
      {"Launched", [](UpgradeTest &t) { t.Publish(); }, {1, 2, 3}, 2, true, true,
       "MESSAGE pantrelUpgrade: PTUpgradePantrelCheckTask: Trust verification successful for '"},
  };
}

TEST_P(ExitPathTest, HostStartEndsAsItShould) {
  const ExitPath &path = GetParam();
  path.store(*this);
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  std::optional<Record> reply = HostStart();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  ASSERT_TRUE(WaitForRunEnd());

  EXPECT_EQ(InstallStates(), path.installStates);
  std::vector<int> statuses = VersionStatuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), path.lastStatus);
  EXPECT_EQ(EndNotices(), path.launched ? 0u : 1u);
  EXPECT_EQ(NewVersionEventSet(), path.eventSet);
  if (path.logLine != nullptr) {
    EXPECT_NE(h.ServiceLog().find(path.logLine), std::string::npos) << path.logLine;
  }
  EXPECT_EQ(h.CountLog("DEBUG pantrelUpgrade: Exiting PTUpgradePantrelCheckTask\n"), 1u);

  if (path.launched) {
    // the root is still in use by the installer: its removal waits
    std::vector<std::string> left = TempLeft();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(DelayedList().find(left[0]), std::string::npos) << DelayedList();
    ASSERT_TRUE(WaitUntil([] { return InstallerRecords().size() == 1; }));
    std::string record = InstallerRecords()[0];
    // the default switches, split by shell-word rules: the quotes group
    EXPECT_NE(record.find("\"args\":[\"/s\",\"/v/qn REBOOT=R\"]"), std::string::npos) << record;
  } else {
    EXPECT_TRUE(TempLeft().empty());
    EXPECT_EQ(DelayedList(), "");
    EXPECT_TRUE(InstallerRecords().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Upgrade, ExitPathTest, ::testing::ValuesIn(ExitPaths()),
                         [](const ::testing::TestParamInfo<ExitPath> &info) {
                           return std::string(info.param.name);
                         });

// ---- runs of other kinds ----------------------------------------------------

TEST_F(UpgradeTest, NoTemporaryFolderEndsTheRunBeforeTheStore) {
  Publish();
  // the folder for downloads is a file: no private folder can be made in it
  std::string notAFolder = h.Top() + "/not-a-folder";
  WriteFile(notAFolder, "x");
  ServiceSettings service;
  service.env["BRENTOOLS_TMP_ROOT"] = notAFolder;
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "manual", "", service));
  ASSERT_TRUE(HostStart());
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 4, 0}));
  EXPECT_EQ(VersionStatuses().back(), 9);
  EXPECT_EQ(EndNotices(), 1u);
  EXPECT_EQ(h.CountLog("WARNING pantrelUpgrade: PTUpgradePantrelCheckTask: Failed to create local "
                       "temp root folder.\n"),
            1u);
  EXPECT_EQ(h.Count([](const Record &r) { return r.dir == "store" && r.fields.count("path"); }),
            0u);
}

TEST_F(UpgradeTest, TimerCheckReportsANewerVersionAndFetchesNoInstaller) {
  Publish();
  ServiceSettings service;
  service.firstCheckMs = 200;
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "manual", "", service));
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_TRUE(InstallStates().empty());
  EXPECT_EQ(VersionStatuses(), (std::vector<int>{2}));
  EXPECT_EQ(EndNotices(), 0u);
  EXPECT_TRUE(NewVersionEventSet());
  EXPECT_TRUE(TempLeft().empty());
  // the two documents and nothing else
  std::vector<std::string> fetched;
  for (const Record &r : h.Transcript()) {
    auto p = r.fields.find("path");
    if (r.dir == "store" && p != r.fields.end()) {
      fetched.push_back(p->second.string);
    }
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"/" + kResource + "metadata.json",
                                               "/" + kResource + "12.4.7/metadata.json"}));
}

TEST_F(UpgradeTest, SameVersionQualifiesForAHostStartAndArgumentsReachTheInstaller) {
  Publish(PT_INSTALLER_SAME_PATH, "12.4.6");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  std::optional<Record> reply = HostStart("/qn ADDLOCAL=\"Core Tools\"");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(VersionStatuses().back(), 3);
  EXPECT_FALSE(NewVersionEventSet());
  ASSERT_TRUE(WaitUntil([] { return InstallerRecords().size() == 1; }));
  EXPECT_NE(InstallerRecords()[0].find("\"args\":[\"/qn\",\"ADDLOCAL=Core Tools\"]"),
            std::string::npos)
      << InstallerRecords()[0];
}

TEST_F(UpgradeTest, CancelDuringTheDownloadEndsWithoutAStatus) {
  Publish();
  // the installer comes at 4 KiB a second: seconds, time enough to cancel
  ASSERT_NO_FATAL_FAILURE(StartBoth({"--store-rate", "4096"}));
  ASSERT_TRUE(HostStart());
  ASSERT_TRUE(WaitUntil([&] { return InstallStates().size() >= 2; }));
  std::optional<Record> cancel = h.ToGuest("cancel", "pantrelUpgrade.cancel");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->ok);
  EXPECT_EQ(cancel->reply.value_or("(none)"), "");
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 4, 0}));
  // the 2 of the comparison stays the last word: none at the end
  EXPECT_EQ(VersionStatuses(), (std::vector<int>{2}));
  EXPECT_TRUE(NewVersionEventSet());
  EXPECT_EQ(EndNotices(), 1u);
  EXPECT_EQ(h.CountLog("WARNING pantrelUpgrade: PTUpgradeGetFileIsCancelCb: Canceled with bytes: "),
            1u);
  EXPECT_TRUE(TempLeft().empty());
  EXPECT_TRUE(InstallerRecords().empty());
}

TEST_F(UpgradeTest, CommandsRefusedWithoutARunToCancelOrWhileATimerCheckRuns) {
  Publish();
  // the documents crawl, so the timer's check is still running at the start
  ServiceSettings service;
  service.firstCheckMs = 100;
  ASSERT_NO_FATAL_FAILURE(StartBoth({"--store-rate", "60"}, "manual", "", service));
  std::optional<Record> cancel = h.ToGuest("cancel", "pantrelUpgrade.cancel");
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(cancel->ok);
  EXPECT_EQ(cancel->reply.value_or(""), "pantrelupgrade no manual upgrade in progress");

  ASSERT_TRUE(h.WaitForLog("DEBUG pantrelUpgrade: Entering PTUpgradePantrelCheckTask - (flags 0x1)"));
  std::optional<Record> start = HostStart();
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->ok);
  EXPECT_EQ(start->reply.value_or(""), "pantrelupgrade manual upgrade attempt skipped");
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_TRUE(InstallStates().empty());
}

// ---- the first start after a power cycle -------------------------------------

class PowercycleTest : public UpgradeTest {
public:
  // a first start (the machine's marker is made), a stop, the runtime root
  // emptied as a reboot empties it, and the service started again
  void PowerCycle(const std::vector<std::string> &hostArgs, const std::string &policy,
                  const std::string &groups = "") {
    ASSERT_NO_FATAL_FAILURE(StartBoth(hostArgs, policy, groups));
    ASSERT_TRUE(h.WaitForLog("DEBUG pantrelUpgrade: PTUpgradeCheckPowercycle: Power cycle: no.\n"));
    ASSERT_EQ(h.StopService(SIGTERM), 0);
    ASSERT_EQ(h.StopHost(), 0);
    const char *runtime = getenv("BRENTOOLS_RUNTIME_ROOT");
    testsupport::RemoveTree(runtime);
    ASSERT_EQ(mkdir(runtime, 0755), 0);
    ASSERT_NO_FATAL_FAILURE(StartBoth(hostArgs, policy, groups));
    ASSERT_TRUE(h.WaitForLog("DEBUG pantrelUpgrade: PTUpgradeCheckPowercycle: Power cycle: yes.\n"));
  }
};

TEST_F(PowercycleTest, GuestPolicyUpgradesEvenWhenManualUpgradesAreOff) {
  Publish();
  ASSERT_NO_FATAL_FAILURE(
      PowerCycle({}, "powercycle", "[autoupgrade]\nallow-upgrade=false\n"));
  ASSERT_TRUE(h.WaitForLog("DEBUG pantrelUpgrade: Entering PTUpgradePantrelCheckTask - (flags 0x3)\n"));
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(EndNotices(), 0u);
  ASSERT_TRUE(WaitUntil([] { return InstallerRecords().size() == 1; }));
  EXPECT_EQ(h.CountLog("INFO pantrelUpgrade: PTTimerSrcStart: Set timer to 3600 secs.\n"), 1u);
}

TEST_F(PowercycleTest, HostPolicyEnabledUpgradesAndOnlyExactlyThatWord) {
  Publish();
  ASSERT_NO_FATAL_FAILURE(PowerCycle({"--poweron-policy", "enabled"}, "manual"));
  ASSERT_TRUE(h.WaitForLog("DEBUG pantrelUpgrade: Entering PTUpgradePantrelCheckTask - (flags 0x7)\n"));
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(WaitUntil([] { return InstallerRecords().size() == 1; }));
}

TEST_F(PowercycleTest, HostPolicyInAnotherCaseIsNoUpgrade) {
  Publish();
  ASSERT_NO_FATAL_FAILURE(PowerCycle({"--poweron-policy", "Enabled"}, "manual"));
  ASSERT_TRUE(h.WaitForLog(
      "DEBUG pantrelUpgrade: PTUpgradeDoPowercycleUpgradeCheck: No upgrade at powercycle.\n"));
  EXPECT_EQ(h.CountLog("Entering PTUpgradePantrelCheckTask"), 0u);
  EXPECT_TRUE(InstallStates().empty());
}

TEST_F(PowercycleTest, PendingRebootRefusesThePowercycleRun) {
  Publish();
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "powercycle"));
  ASSERT_TRUE(h.WaitForLog("PTUpgradeCheckPowercycle: Power cycle: no.\n"));
  ASSERT_EQ(h.StopService(SIGTERM), 0);
  ASSERT_EQ(h.StopHost(), 0);
  const char *runtime = getenv("BRENTOOLS_RUNTIME_ROOT");
  testsupport::RemoveTree(runtime);
  ASSERT_EQ(mkdir(runtime, 0755), 0);
  // an earlier install asks for a reboot before anything else is installed
  HANDLE reboot = CreateEventW(nullptr, TRUE, TRUE, u"Global\\BrenToolsNeedReboot");
  ASSERT_NE(reboot, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "powercycle"));
  ASSERT_TRUE(h.WaitForLog("WARNING pantrelUpgrade: PTUpgradeDoPowercycleUpgradeCheck: Failed to "
                           "start powercycle upgrade check (1)\n"));
  EXPECT_TRUE(InstallStates().empty());
  std::optional<Record> start = HostStart();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->reply.value_or(""), "pantrelupgrade manual upgrade attempt failed");
  CloseHandle(reboot);
}

} // namespace
} // namespace systest

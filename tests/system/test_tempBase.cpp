// The folder for downloads as a local attacker and a hard life meet it: a
// base that another user may write, the installer's path changed between its
// signature check and its start, the run folder of a launched installer
// across a restart and a reboot, and what restarts and runs killed during
// their download leave behind.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "upgradeFixture.h"

namespace systest {
namespace {

const char kTempRootFailed[] =
    "WARNING pantrelUpgrade: PTUpgradePantrelCheckTask: Failed to create local temp root folder.\n";
const char kInstallerFetch[] =
    "PTUpgradePantrelGetFile: Fetching: /brennic/apps/brentools/windows32/12.4.7/"
    "brentools-installer->";
const char kBootIdVariable[] = "BRENTOOLS_TEST_BOOT_ID";

using testsupport::FolderEntries;

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// the processes whose program lies below dir
std::vector<pid_t> ProgramsBelow(const std::string &dir) {
  std::vector<pid_t> pids;
  GDir *proc = g_dir_open("/proc", 0, nullptr);
  while (const char *name = proc != nullptr ? g_dir_read_name(proc) : nullptr) {
    char target[PATH_MAX];
    std::string exe = std::string("/proc/") + name + "/exe";
    ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0) {
      pids.push_back(static_cast<pid_t>(atoi(name)));
    }
  }
  if (proc != nullptr) {
    g_dir_close(proc);
  }
  return pids;
}

class TempBaseTest : public UpgradeTest {
protected:
  static std::string Base() { return getenv("BRENTOOLS_TMP_ROOT"); }

  // a shell script of the test's own, executable by root only
  std::string Script(const std::string &name, const std::string &body) {
    std::string path = h.Top() + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + body);
    EXPECT_EQ(chmod(path.c_str(), 0700), 0);
    return path;
  }

  void ExpectRunRefusedBeforeTheStore() {
    EXPECT_EQ(InstallStates(), (std::vector<int>{1, 4, 0}));
    ASSERT_FALSE(VersionStatuses().empty());
    EXPECT_EQ(VersionStatuses().back(), 9);
    EXPECT_EQ(EndNotices(), 1u);
    EXPECT_EQ(h.CountLog(kTempRootFailed), 1u);
    EXPECT_EQ(h.Count([](const Record &r) { return r.dir == "store" && r.fields.count("path"); }),
              0u);
    EXPECT_TRUE(InstallerRecords().empty());
  }
};

// ---- the base ---------------------------------------------------------------

// root's own base, closed to all, but in a folder that others may write:
// they could exchange it for a copy of their own before the start
TEST_F(TempBaseTest, ABaseInAFolderThatOthersMayWriteIsRefusedBeforeTheStore) {
  Publish();
  const std::string drop = h.Top() + "/drop";
  const std::string base = drop + "/base";
  ASSERT_EQ(mkdir(drop.c_str(), 0700), 0);
  ASSERT_EQ(chmod(drop.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  ServiceSettings service;
  service.env["BRENTOOLS_TMP_ROOT"] = base;
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "manual", "", service));
  ASSERT_TRUE(HostStart());
  ASSERT_TRUE(WaitForRunEnd());

  ExpectRunRefusedBeforeTheStore();
  EXPECT_EQ(h.CountLog("WARNING brentools: File_GetSafeRandomTmpDir: refusing " + base + ": " +
                       drop + " is owned by uid " + std::to_string(geteuid()) +
                       " with mode 0777; every folder from / down to a base for downloads must "
                       "be owned by root or uid " +
                       std::to_string(geteuid()) + " and writable by no one else unless sticky\n"),
            1u)
      << h.ServiceLog();
  EXPECT_TRUE(FolderEntries(base).empty()) << "something was made in the refused base";
}

// A base mounted noexec can hold no installer to start: a version check
// goes on there, a run that would launch is refused before it fetches.
class NoexecBaseTest : public TempBaseTest {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to mount a noexec tmpfs";
    }
    TempBaseTest::SetUp();
    base_ = h.Top() + "/noexec";
    ASSERT_EQ(mkdir(base_.c_str(), 0700), 0);
    if (mount("tmpfs", base_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") !=
        0) {
      GTEST_SKIP() << "cannot mount a noexec tmpfs: " << g_strerror(errno);
    }
    mounted_ = true;
    Publish();
  }
  void TearDown() override {
    if (mounted_) {
      h.StopService(SIGTERM);
      EXPECT_EQ(umount2(base_.c_str(), MNT_DETACH), 0);
    }
  }
  ServiceSettings Service(unsigned firstCheckMs) const {
    ServiceSettings service;
    service.env["BRENTOOLS_TMP_ROOT"] = base_;
    service.firstCheckMs = firstCheckMs;
    return service;
  }
  std::string NoexecWarning() const {
    return "WARNING brentools: File_CanLaunchFrom: refusing " + base_ +
           ": its file system is mounted noexec, so no installer downloaded there could be "
           "started\n";
  }
  std::string base_;
  bool mounted_ = false;
};

TEST_F(NoexecBaseTest, AVersionCheckGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "manual", "", Service(200)));
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_TRUE(InstallStates().empty());
  EXPECT_EQ(VersionStatuses(), (std::vector<int>{2}));
  EXPECT_EQ(h.CountLog(kTempRootFailed), 0u) << h.ServiceLog();
  EXPECT_EQ(h.CountLog(NoexecWarning()), 0u);
  EXPECT_GT(h.Count([](const Record &r) { return r.dir == "store" && r.fields.count("path"); }), 0u)
      << "the store was not asked";
}

TEST_F(NoexecBaseTest, ARunThatWouldLaunchIsRefusedBeforeTheStore) {
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "manual", "", Service(0)));
  ASSERT_TRUE(HostStart());
  ASSERT_TRUE(WaitForRunEnd());
  ExpectRunRefusedBeforeTheStore();
  EXPECT_EQ(h.CountLog(NoexecWarning()), 1u) << h.ServiceLog();
  EXPECT_TRUE(TempLeft(base_).empty()) << "the refused run's folder stayed";
}

TEST_F(TempBaseTest, ASharedStickyBaseOfRootsIsUsed) {
  Publish();
  const std::string base = h.Top() + "/sticky";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(chmod(base.c_str(), 01777), 0);
  ServiceSettings service;
  service.env["BRENTOOLS_TMP_ROOT"] = base;
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "manual", "", service));
  ASSERT_TRUE(HostStart());
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(WaitUntil([] { return InstallerRecords().size() == 1; }));
}

// ---- the path between the signature check and the start ---------------------

struct PathChange {
  const char *name;
  // the hook's body; $1 is base/brentools-XXXXXX/RUN/12.4.7/brentools-installer,
  // MARKER is replaced by a file that a swapped-in program would make
  std::string script;
  const char *why; // the refusal's reason, after the component
};

void PrintTo(const PathChange &c, std::ostream *os) { *os << c.name; }

class PathChangeTest : public TempBaseTest, public ::testing::WithParamInterface<PathChange> {};

TEST_P(PathChangeTest, NothingIsStarted) {
  const PathChange &change = GetParam();
  Publish();
  const std::string marker = h.Top() + "/planted-program-ran";
  std::string body = change.script;
  for (size_t at; (at = body.find("MARKER")) != std::string::npos;) {
    body.replace(at, 6, marker);
  }
  ServiceSettings service;
  service.env["BRENTOOLS_TEST_BEFORE_LAUNCH_CHECK"] = Script("change-path", body);
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "manual", "", service));
  ASSERT_TRUE(HostStart());
  ASSERT_TRUE(WaitForRunEnd());

  // verified and trusted, then refused at the start
  EXPECT_EQ(h.CountLog("PTUpgradePantrelCheckTask: Trust verification successful for '"), 1u);
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3, 4, 0}));
  ASSERT_FALSE(VersionStatuses().empty());
  EXPECT_EQ(VersionStatuses().back(), 9);
  // the refusal says why, before the failure line, and nothing ran
  const std::string refusal = "WARNING pantrelUpgrade: PTUtil_ExecApp: Refusing to start ";
  const std::string failure =
      "WARNING pantrelUpgrade: PTUtil_ExecApp: Failed exec async with cmd = '";
  EXPECT_EQ(h.CountLog(refusal), 1u) << h.ServiceLog();
  EXPECT_EQ(h.CountLog(change.why), 1u) << h.ServiceLog();
  EXPECT_EQ(h.CountLog(failure), 1u);
  EXPECT_LT(h.LogPosition(refusal), h.LogPosition(failure));
  EXPECT_EQ(h.CountLog("ProcMgr: "), 0u) << "a process was started";
  EXPECT_TRUE(InstallerRecords().empty());
  EXPECT_FALSE(Exists(marker));
  // the refused run's folder went at once, with whatever was put into it
  EXPECT_TRUE(TempLeft().empty());
  EXPECT_EQ(DelayedList(), "");
}

const std::string kPlant = "printf '#!/bin/sh\\ntouch MARKER\\n' >\"$d/planted\"\n"
                           "chmod 0755 \"$d/planted\"\n";

INSTANTIATE_TEST_SUITE_P(
    TempBase, PathChangeTest,
    ::testing::Values(
        // others may now rename what is in the run folder
        PathChange{"RunFolderOpenToAll", "chmod 0777 \"${1%/*/*}\"\n",
                   " with mode 0777, so others"},
        // the version folder swapped for a link to a copy holding a program of another's
        PathChange{"VersionFolderSwappedForALink",
                   "d=\"${1%/*}\"\nmkdir \"$d.other\"\n" + kPlant +
                       "cp \"$d/planted\" \"$d.other/brentools-installer\"\n"
                       "mv \"$d\" \"$d.aside\"\nln -s \"${d##*/}.other\" \"$d\"\n",
                   "/12.4.7 is a symbolic link\n"},
        // the installer itself swapped for a link to another program
        PathChange{"InstallerSwappedForALink",
                   "d=\"${1%/*}\"\n" + kPlant + "mv \"$1\" \"$1.aside\"\nln -s planted \"$1\"\n",
                   "/brentools-installer is a symbolic link\n"},
        // the installer left writable by others
        PathChange{"InstallerWritableByOthers", "chmod 0707 \"$1\"\n",
                   " with mode 0707, so others"},
        // the base, root's and closed, exchanged for a copy holding another
        // program, through the folder above it that others may now write
        PathChange{"BaseExchangedThroughTheFolderAboveIt",
                   "b=\"$BRENTOOLS_TMP_ROOT\"\np=\"${b%/*}\"\nchmod 0777 \"$p\"\n"
                   "cp -a \"$b\" \"$p/copy\"\nd=\"$p/copy${1#\"$b\"}\"\nd=\"${d%/*}\"\n" +
                       kPlant +
                       "mv \"$d/planted\" \"$d/brentools-installer\"\n"
                       "mv \"$b\" \"$p/aside\"\nmv \"$p/copy\" \"$b\"\n",
                   " with mode 0777, so others"}),
    [](const ::testing::TestParamInfo<PathChange> &info) { return std::string(info.param.name); });

// ---- removal "for later" ------------------------------------------------------

TEST_F(TempBaseTest, ALaunchedInstallersFolderOutlivesARestartAndGoesAfterAReboot) {
  Publish();
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  // an installer that is still busy when its service restarts
  ASSERT_TRUE(HostStart("--sleep-ms 10000"));
  ASSERT_TRUE(WaitForRunEnd());
  ASSERT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));
  std::vector<std::string> own = TempLeft();
  ASSERT_EQ(own.size(), 1u);
  std::vector<std::string> runs = FolderEntries(own[0]);
  ASSERT_EQ(runs.size(), 1u);
  const std::string run = own[0] + "/" + runs[0];
  ASSERT_TRUE(WaitUntil([&] { return !ProgramsBelow(run).empty(); })) << "no installer runs";

  // the installer restarts the service
  ASSERT_EQ(h.StopService(SIGTERM), 0);
  ASSERT_TRUE(h.StartService({}));
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn), 2));
  EXPECT_FALSE(ProgramsBelow(run).empty()) << "the installer ended before the restart was seen";
  EXPECT_TRUE(Exists(run + "/12.4.7/brentools-installer"));
  EXPECT_NE(DelayedList().find(run + "\n"), std::string::npos) << DelayedList();

  // the machine goes down (the installer with it) and comes up again
  for (pid_t pid : ProgramsBelow(run)) {
    kill(pid, SIGKILL);
  }
  ASSERT_TRUE(WaitUntil([&] { return ProgramsBelow(run).empty(); }));
  ASSERT_EQ(h.StopService(SIGTERM), 0);
  const std::string runtime = getenv("BRENTOOLS_RUNTIME_ROOT");
  for (const std::string &name : FolderEntries(runtime)) {
    testsupport::RemoveTree(runtime + "/" + name);
  }
  ServiceSettings rebooted;
  rebooted.env[kBootIdVariable] = "0e0e0e0e-1234-5678-9abc-def012345678";
  ASSERT_TRUE(h.StartService(rebooted));
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn), 3));
  EXPECT_FALSE(Exists(run));
  EXPECT_EQ(DelayedList(), "");
  EXPECT_TRUE(TempLeft().empty());
}

// ---- leftovers ------------------------------------------------------------------

TEST_F(TempBaseTest, ServiceLifetimesWithATimerCheckEachShareOneBase) {
  Publish();
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(h.StopService(SIGTERM), 0);
  for (int lifetime = 1; lifetime <= 3; lifetime++) {
    SCOPED_TRACE(lifetime);
    ServiceSettings service;
    service.firstCheckMs = 100;
    ASSERT_TRUE(h.StartService(service));
    ASSERT_TRUE(WaitForRunEnd());
    ASSERT_EQ(h.StopService(SIGTERM), 0);
  }
  std::vector<std::string> left = FolderEntries(Base());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("brentools-", 0), 0u);
  EXPECT_TRUE(FolderEntries(Base() + "/" + left[0]).empty());
}

TEST_F(TempBaseTest, ARunKilledDuringItsDownloadLeavesNothingAfterTheNextStart) {
  Publish();
  // the installer at 4 KiB a second: each kill comes in the middle of it
  ASSERT_NO_FATAL_FAILURE(StartBoth({"--store-rate", "4096"}));
  for (int kill = 1; kill <= 3; kill++) {
    SCOPED_TRACE(kill);
    ASSERT_TRUE(HostStart());
    ASSERT_TRUE(h.WaitForLog(kInstallerFetch));
    std::this_thread::sleep_for(300ms);
    h.Service().Kill();
    ASSERT_EQ(TempLeft().size(), 1u) << "no partial download to leave behind";
    ASSERT_TRUE(h.StartService({}));
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn), 1 + static_cast<size_t>(kill)));
    EXPECT_TRUE(TempLeft().empty());
  }
  EXPECT_EQ(FolderEntries(Base()).size(), 1u);
  EXPECT_TRUE(InstallerRecords().empty());
}

} // namespace
} // namespace systest

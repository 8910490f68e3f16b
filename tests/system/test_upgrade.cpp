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
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include <brentools/runStatus.h>
#include <wincompat/events.h>

#include "signFile.h"
#include "upgradeFixture.h"

namespace systest {
namespace {

// ---- the run's summary line -------------------------------------------------

struct RunEnded {
  std::string trigger, offered, outcome;
  long long bytes = -1;
};

// the runs' summary lines in the service's log, each as read back; a line
// not in the summary's form fails the test
std::vector<RunEnded> RunEndedLines(const std::string &log) {
  static const std::string kLine =
      ".*MESSAGE pantrelUpgrade: PTUpgradePantrelCheckTask: run ended: trigger ([a-z ,]+?), offered "
      "(.*), installed 12\\.4\\.6, outcome ([a-z-]+), ([0-9]+) bytes, [0-9]+\\.[0-9] s";
  std::vector<RunEnded> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(": run ended: ") == std::string::npos) {
      continue;
    }
    std::optional<std::vector<std::string>> m = FullMatch(line, kLine);
    if (!m) {
      ADD_FAILURE() << "not a summary line: " << line;
      continue;
    }
    out.push_back({(*m)[0], (*m)[1], (*m)[2], std::stoll((*m)[3])});
  }
  return out;
}

long long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// the history's last record of a run
std::string LastRunLine() {
  g_autofree gchar *path = BrenTools_RunHistoryPath();
  std::istringstream in(ReadFile(path));
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"outcome\":") != std::string::npos) {
      last = line;
    }
  }
  return last;
}

// a string member of a one-line JSON object, unescaped; nothing when absent
std::optional<std::string> JsonMember(const std::string &line, const std::string &name) {
  std::string key = "\"" + name + "\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  size_t end = at + key.size();
  while (end < line.size() && line[end] != '"') {
    end += line[end] == '\\' ? 2 : 1;
  }
  // JSON's string escapes are GVariant text's too
  std::string quoted = line.substr(at + key.size() - 1, end - at - key.size() + 2);
  g_autoptr(GVariant) v =
      g_variant_parse(G_VARIANT_TYPE_STRING, quoted.c_str(), nullptr, nullptr, nullptr);
  if (v == nullptr) {
    return std::string("(not a JSON string: ") + quoted + ")";
  }
  return std::string(g_variant_get_string(v, nullptr));
}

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
      {"InstallerVersionSpills",
       [](UpgradeTest &t) {
         // brenstore publishes no 12.3.39, so the published 12.4.7 is replaced
         // by it: signed by the kernel's sign-file with the store's key (when
         // the machine has it; the version test comes first either way) and
         // with its digest published, so only the version can tell
         t.Publish();
         std::string spill = t.h.Top() + "/brentools-installer";
         WriteFile(spill, ReadFile(PT_INSTALLER_SPILL_PATH));
         std::string signer = testsupport::SignFileProgram();
         if (!signer.empty()) {
           ASSERT_TRUE(RunCommand({signer, "sha256", t.key_, t.cert_, spill}));
         }
         WriteFile(t.PublishedInstaller(), ReadFile(spill));
         std::string doc = ReadFile(t.StorePath(kResource + "12.4.7/metadata.json"));
         size_t at = doc.find("\"sha-256\"");
         at = doc.find('"', doc.find(':', at)) + 1;
         doc.replace(at, 64, Sha256Hex(t.PublishedInstaller()));
         WriteFile(t.StorePath(kResource + "12.4.7/metadata.json"), doc);
       },
       {1, 2, 4, 0}, 9, false, false,
       "WARNING pantrelUpgrade: PTUpgradePantrelGetFile: Failed: file version check: expect 12423 "
       "has 12423.\n"},
      {"InstallerDigestDisagrees",
       [](UpgradeTest &t) {
         t.Publish();
         std::string doc = ReadFile(t.StorePath(kResource + "12.4.7/metadata.json"));
         size_t at = doc.find("\"sha-256\"");
         at = doc.find('"', doc.find(':', at)) + 1;
         doc.replace(at, 64, kSha0);
         WriteFile(t.StorePath(kResource + "12.4.7/metadata.json"), doc);
       },
       {1, 2, 4, 0}, 9, false, false,
       "WARNING pantrelUpgrade: PTUtil_FileComputeSha256: failed: Actual hash does not match "
       "expected.\n"},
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

// the outcome each path's summary line names, and what the store offered
const std::map<std::string, std::pair<std::string, std::string>> kOutcomes = {
    {"NoCollectionDocument", {"store-document-failed", "none"}},
    {"CollectionOfTheWrongType", {"store-document-failed", "none"}},
    {"VersionKeyMissing", {"store-document-failed", "none"}},
    {"VersionFolderClimbsOut", {"store-document-failed", "none"}},
    {"VersionFolderAbsolute", {"store-document-failed", "none"}},
    {"VersionFolderWithColon", {"store-document-failed", "none"}},
    {"OutputFolderNotCreated", {"store-document-failed", "none"}},
    {"NoLeafDocument", {"store-document-failed", "none"}},
    {"InstallerDigestMissing", {"store-document-failed", "12.4.7"}},
    {"InstallerFileClimbsOut", {"store-document-failed", "12.4.7"}},
    {"VersionComponentTooLarge", {"store-document-failed", "12.32.0"}},
    {"StoreOlder", {"not-qualifying", "12.4.5"}},
    {"InstallerMissing", {"fetch-failed", "12.4.7"}},
    {"InstallerVersionDisagrees", {"fetch-failed", "12.4.8"}},
    {"InstallerVersionSpills", {"fetch-failed", "12.4.7"}},
    {"InstallerDigestDisagrees", {"fetch-failed", "12.4.7"}},
    {"InstallerChangedAfterSigning", {"trust-failed", "12.4.7"}},
    {"InstallerCannotRunHere", {"launch-failed", "12.4.7"}},
    {"Launched", {"launched", "12.4.7"}},
};

// why each path ended so, as its history record says (a pattern of the
// whole reason); none for the endings that need no reason
const char kDoc[] = "/brennic/apps/brentools/windows32/";
const std::map<std::string, std::string> kReasons = {
    {"NoCollectionDocument",
     "store: http://127\\.0\\.0\\.1:[0-9]+" + std::string(kDoc) + "metadata\\.json: .*404.*"},
    {"CollectionOfTheWrongType",
     "the store's " + std::string(kDoc) + "metadata\\.json is not of type \"collection\""},
    {"VersionKeyMissing", "the store's collection document names no \"brentools\" folder"},
    {"VersionFolderClimbsOut",
     "the store's brentools value \"12\\.4\\.7/\\.\\./\\.\\./\\.\\./x/\" would leave the "
     "temporary folder"},
    {"VersionFolderAbsolute",
     "the store's brentools value \"/etc/\" would leave the temporary folder"},
    {"VersionFolderWithColon",
     "the store's brentools value \"c:/x/\" would leave the temporary folder"},
    {"OutputFolderNotCreated", "the folder .* could not be made"},
    {"NoLeafDocument",
     "store: http://127\\.0\\.0\\.1:[0-9]+" + std::string(kDoc) + "12\\.4\\.7/metadata\\.json: "
     ".*404.*"},
    {"InstallerDigestMissing",
     "the store's " + std::string(kDoc) + "12\\.4\\.7/ document lacks the installer's version, "
     "file or sha-256"},
    {"InstallerFileClimbsOut",
     "the store's file value \"\\.\\./\\.\\./escape\" would leave the temporary folder"},
    {"VersionComponentTooLarge", "the store's version \"12\\.32\\.0\" is no version"},
    {"InstallerMissing",
     "store: http://127\\.0\\.0\\.1:[0-9]+" + std::string(kDoc) + "12\\.4\\.7/"
     "brentools-installer: .*404.*"},
    {"InstallerVersionDisagrees",
     "brentools-installer is version 12\\.4\\.7, the store's document says 12\\.4\\.8"},
    {"InstallerVersionSpills",
     "brentools-installer is version 12\\.3\\.39, the store's document says 12\\.4\\.7"},
    {"InstallerDigestDisagrees",
     "SHA-256 of brentools-installer is [0-9a-f]{64}, the store's document says 0{64}"},
    {"InstallerChangedAfterSigning", "trust 0x80096010 TRUST_E_BAD_DIGEST: .+"},
    {"InstallerCannotRunHere", "the installer could not be started"},
};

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
  std::vector<RunEnded> ended = RunEndedLines(h.ServiceLog());
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(kOutcomes.count(path.name), 1u) << "no outcome for " << path.name;
  EXPECT_EQ(ended[0].trigger, "host");
  EXPECT_EQ(ended[0].outcome, kOutcomes.at(path.name).first);
  EXPECT_EQ(ended[0].offered, kOutcomes.at(path.name).second);
  // the history's record carries the reason, as brenctl shows it
  std::string line = LastRunLine();
  EXPECT_NE(line.find("\"outcome\":\"" + kOutcomes.at(path.name).first + "\""), std::string::npos)
      << line;
  std::optional<std::string> reason = JsonMember(line, "reason");
  if (kReasons.count(path.name) != 0) {
    ASSERT_TRUE(reason) << line;
    EXPECT_TRUE(FullMatch(*reason, kReasons.at(path.name))) << *reason;
  } else {
    EXPECT_FALSE(reason) << line;
  }

  if (path.launched) {
    // the two documents and the installer, each whole
    EXPECT_EQ(ended[0].bytes, FileSize(StorePath(kResource + "metadata.json")) +
                                  FileSize(StorePath(kResource + "12.4.7/metadata.json")) +
                                  FileSize(PublishedInstaller()));
    // the installer's end, at the default level
    ASSERT_TRUE(WaitUntil([&] {
      return h.ServiceLog().find(") exited with status 0\n") != std::string::npos;
    }));
    EXPECT_NE(h.ServiceLog().find("MESSAGE brentools: ProcMgr: "), std::string::npos);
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
  std::vector<RunEnded> ended = RunEndedLines(h.ServiceLog());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, "no-temp-root");
  EXPECT_EQ(ended[0].bytes, 0);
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
  std::vector<RunEnded> ended = RunEndedLines(h.ServiceLog());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].trigger, "timer");
  EXPECT_EQ(ended[0].outcome, "qualified");
  EXPECT_EQ(ended[0].offered, "12.4.7");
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
  std::vector<RunEnded> ended = RunEndedLines(h.ServiceLog());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, "fetch-cancelled");
  // a run with a cancel reference logs no progress
  EXPECT_EQ(h.CountLog("PTClientProgress: Received bytes: "), 0u);
  EXPECT_TRUE(TempLeft().empty());
  EXPECT_TRUE(InstallerRecords().empty());
}

// Host and store text reach the service's log escaped: a newline in a store
// value or an escape sequence in the host's arguments makes no line of its
// own, and the installer still gets the arguments as sent.
TEST_F(UpgradeTest, HostAndStoreTextCannotForgeOrColourLogLines) {
  Publish();
  // the version parser ignores what follows the third number
  const std::string leafPath = StorePath(kResource + "12.4.7/metadata.json");
  std::string doc = ReadFile(leafPath);
  doc.replace(doc.find("12.4.7"), 6, "12.4.7\nWARNING pantrelUpgrade: forged by the store");
  WriteFile(leafPath, doc);
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  std::optional<Record> reply = HostStart("A=\x1b[31mred B=C:\\\\dir");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));

  EXPECT_EQ(h.CountLog("\nWARNING pantrelUpgrade: forged"), 0u);
  EXPECT_EQ(h.CountLog("\x1b"), 0u);
  EXPECT_EQ(h.CountLog("DEBUG pantrelUpgrade: PTUpgradePantrelCheckTask: Found Group: installer "
                       "value: version: 12.4.7\\nWARNING pantrelUpgrade: forged by the store.\n"),
            1u);
  EXPECT_EQ(h.CountLog("DEBUG pantrelUpgrade: PTUpgradeStart: command args \"A=\\033[31mred "
                       "B=C:\\\\\\\\dir\"\n"),
            1u);
  EXPECT_EQ(h.CountLog(" A=\\033[31mred B=C:\\\\\\\\dir\n"), 1u); // "Executing cmd"
  ASSERT_TRUE(WaitUntil([] { return InstallerRecords().size() == 1; }));
  EXPECT_NE(InstallerRecords()[0].find("\"args\":[\"A=\\u001b[31mred\",\"B=C:\\\\dir\"]"),
            std::string::npos)
      << InstallerRecords()[0];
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
  // the one run after the power cycle names what started it in its summary
  // line and in the run history
  void ExpectStartedBy(const std::string &trigger) {
    std::vector<RunEnded> ended = RunEndedLines(h.ServiceLog());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].trigger, trigger);
    EXPECT_EQ(ended[0].outcome, "launched");
    g_autofree gchar *history = BrenTools_RunHistoryPath();
    std::vector<std::string> runs;
    std::istringstream lines(ReadFile(history));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"outcome\"") != std::string::npos) {
        runs.push_back(line);
      }
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].find("\"trigger\":\"" + trigger + "\","), std::string::npos) << runs[0];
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
  ASSERT_NO_FATAL_FAILURE(ExpectStartedBy("powercycle"));
}

TEST_F(PowercycleTest, HostPolicyEnabledUpgradesAndOnlyExactlyThatWord) {
  Publish();
  ASSERT_NO_FATAL_FAILURE(PowerCycle({"--poweron-policy", "enabled"}, "manual"));
  ASSERT_TRUE(h.WaitForLog("DEBUG pantrelUpgrade: Entering PTUpgradePantrelCheckTask - (flags 0x7)\n"));
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(WaitUntil([] { return InstallerRecords().size() == 1; }));
  // a power cycle's upgrade, though the host's policy makes it a run of the host's kind
  ASSERT_NO_FATAL_FAILURE(ExpectStartedBy("power cycle, host policy"));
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
